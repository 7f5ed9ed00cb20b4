// Monotonic clock of the series snapshot timer.
