// The clock of the series snapshot timer: monotonic, so that setting the
// wall-clock time does not move a running series. Its timer queue reads it,
// and the first expiry of a series is taken from that same queue.
//
// Linux uses ACE's monotonic policy (CLOCK_MONOTONIC, which the adapter's
// condition also waits on). Windows reads the performance counter through
// CSeriesClockPolicy, falling back to the system time when there is none.
#ifndef SERIES_CLOCK_H
#define SERIES_CLOCK_H

#include <ace/Time_Value.h>
#include <ace/Time_Value_T.h>

#include <cstdint>

#if !defined(_WIN32)
#include <ace/Monotonic_Time_Policy.h>
#endif

// One reading from what the platform answered. `frequency` is the counter's
// ticks per second, 0 when there is no counter; `counterRead` is false when
// reading it failed. Without a usable counter the reading is
// `systemFileTime()`: 100 ns units since 1601-01-01, as Windows counts.
// The counter gives whole milliseconds (the timer needs no finer step).
ACE_Time_Value seriesClockReading(std::int64_t frequency, bool counterRead, std::int64_t counter,
                                  std::uint64_t (*systemFileTime)());

#if defined(_WIN32)
// ACE time policy over the performance counter. The frequency is queried
// once, at the first reading, and kept for the life of the process.
class CSeriesClockPolicy {
 public:
  ACE_Time_Value_T<CSeriesClockPolicy> operator()() const;
  // The queue's clock is fixed; ACE calls this only if someone overrides it.
  void set_gettimeofday(ACE_Time_Value (*)(void)) {}
};
typedef CSeriesClockPolicy QvSeriesTimePolicy;
#else
typedef ACE_Monotonic_Time_Policy QvSeriesTimePolicy;
#endif

#endif  // SERIES_CLOCK_H
