// Monotonic clock of the series snapshot timer.
#include "series_clock.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// FILETIME counts 100 ns units from 1601-01-01; ACE's time values count
// from 1970-01-01.
const std::uint64_t kFileTimeTo1970 = 116444736000000000ULL;

ACE_Time_Value fromFileTime(std::uint64_t fileTime) {
  const std::uint64_t micros = fileTime > kFileTimeTo1970 ? (fileTime - kFileTimeTo1970) / 10 : 0;
  return ACE_Time_Value(static_cast<time_t>(micros / 1000000),
                        static_cast<suseconds_t>(micros % 1000000));
}

}  // namespace

ACE_Time_Value seriesClockReading(std::int64_t frequency, bool counterRead, std::int64_t counter,
                                  std::uint64_t (*systemFileTime)()) {
  if (frequency <= 0 || !counterRead || counter < 0) return fromFileTime(systemFileTime());
  // The remainder is below the frequency, so the product stays far inside
  // 64 bits for any real counter.
  const std::int64_t millis = (counter % frequency) * 1000 / frequency;
  return ACE_Time_Value(static_cast<time_t>(counter / frequency),
                        static_cast<suseconds_t>(millis * 1000));
}

#if defined(_WIN32)

namespace {

std::int64_t queryFrequency() {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency)) return 0;
  return frequency.QuadPart;
}

std::uint64_t systemFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace

ACE_Time_Value_T<CSeriesClockPolicy> CSeriesClockPolicy::operator()() const {
  // Queried at the first reading only; a function-local static is
  // initialised once even when two series start together.
  static const std::int64_t frequency = queryFrequency();
  LARGE_INTEGER counter;
  counter.QuadPart = 0;
  const bool counterRead = frequency > 0 && QueryPerformanceCounter(&counter) != 0;
  return ACE_Time_Value_T<CSeriesClockPolicy>(
      seriesClockReading(frequency, counterRead, counter.QuadPart, &systemFileTime));
}

#endif
