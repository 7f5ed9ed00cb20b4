// The series timer's clock on Windows reads the performance counter: whole
// milliseconds of counter / frequency, never going back.
// ACE brings in winsock2.h, which must come before windows.h.
#include "series_clock.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

std::int64_t frequency() {
  LARGE_INTEGER f;
  EXPECT_NE(0, QueryPerformanceFrequency(&f));
  return f.QuadPart;
}

// The counter now, in whole milliseconds.
std::int64_t counterMillis(std::int64_t freq) {
  LARGE_INTEGER c;
  EXPECT_NE(0, QueryPerformanceCounter(&c));
  return c.QuadPart / freq * 1000 + (c.QuadPart % freq) * 1000 / freq;
}

std::int64_t millis(const ACE_Time_Value& t) {
  return static_cast<std::int64_t>(t.sec()) * 1000 + t.usec() / 1000;
}

TEST(SeriesClock, ReadsThePerformanceCounterInWholeMilliseconds) {
  const std::int64_t freq = frequency();
  ASSERT_GT(freq, 0) << "the system has no performance counter";
  const CSeriesClockPolicy clock;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t before = counterMillis(freq);
    const ACE_Time_Value reading = clock();
    const std::int64_t after = counterMillis(freq);
    ASSERT_EQ(0, reading.usec() % 1000) << "reading " << i << " has a sub-millisecond part";
    ASSERT_LE(before, millis(reading)) << "reading " << i;
    ASSERT_GE(after, millis(reading)) << "reading " << i;
  }
}

TEST(SeriesClock, NeverGoesBackOnAnyThread) {
  const CSeriesClockPolicy clock;
  const int kThreads = 4;
  const int kReadings = 20000;
  std::vector<int> backwards(kThreads, 0);
  std::vector<std::int64_t> advanced(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ACE_Time_Value previous = clock();
      const ACE_Time_Value first = previous;
      for (int i = 0; i < kReadings; ++i) {
        const ACE_Time_Value now = clock();
        if (now < previous) ++backwards[t];
        previous = now;
        if (i % 1000 == 0) Sleep(1);
      }
      advanced[t] = millis(previous) - millis(first);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0, backwards[t]) << "thread " << t;
    // Twenty sleeps lie between its first and last reading.
    EXPECT_GT(advanced[t], 0) << "thread " << t << ": the clock stood still";
  }
}

}  // namespace
