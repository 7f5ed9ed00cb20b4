// Between its runs the series thread sleeps until the next one is due: a
// series costs the process little CPU time, whether it runs or has ended
// and idles on an empty wheel. A thread that polled its wheel would show as
// a large share of the wall time.
// ACE brings in winsock2.h, which must come before windows.h.
#include <ace/Init_ACE.h>
#include <ace/Thread_Manager.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>

#include "qv_test_support.h"
#include "timer_snatch_object.h"

// On Windows ACE sets itself up from main(), and GoogleTest's main does not.
class AceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ACE::init(); }
  void TearDown() override { ACE::fini(); }
};
::testing::Environment* const g_aceEnvironment =
    ::testing::AddGlobalTestEnvironment(new AceEnvironment);

namespace {

// Runs that always succeed, counted.
class CountingAction {
 public:
  explicit CountingAction(std::atomic<unsigned>* runs) : m_runs(runs) {}
  unsigned long init() { return 0; }
  unsigned long action() {
    m_runs->fetch_add(1);
    return 0;
  }
  void release() const {}
  unsigned long getChannelID() const { return 3; }

 private:
  std::atomic<unsigned>* m_runs;
};

using Series = CTimerSnatchObject<CountingAction>;

// User and kernel time of the whole process, in 100 ns units.
std::uint64_t processCpuTime() {
  FILETIME creation, exit, kernel, user;
  EXPECT_NE(0, GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  const auto value = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return value(kernel) + value(user);
}

struct IdleCase {
  const char* name;
  std::uint32_t count;  // 0: the series keeps running
  unsigned minRuns;     // runs seen by the end of the measurement
  int measureMs;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class SeriesCpuTest : public ::testing::TestWithParam<IdleCase> {
 protected:
  qvtest::LogCapture log;  // keeps the series' lines off the output
};

TEST_P(SeriesCpuTest, ThreadSleepsBetweenRuns) {
  const IdleCase& c = GetParam();
  std::atomic<unsigned> runs{0};
  Series series(CountingAction(&runs), 200, c.count, nullptr);
  ASSERT_EQ(0u, series.initProcData());

  const std::uint64_t cpuBefore = processCpuTime();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(c.measureMs));
  const std::uint64_t cpu = processCpuTime() - cpuBefore;
  const auto wall = std::chrono::steady_clock::now() - wallBefore;
  const unsigned seen = runs.load();
  series.releaseProcData();

  const double wallUnits =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()) *
      10.0;
  const double share = static_cast<double>(cpu) / wallUnits;
  EXPECT_GE(seen, c.minRuns) << "the series did not run";
  if (c.count != 0) {
    EXPECT_EQ(c.count, seen) << "the series ran on after its count";
  }
  EXPECT_LT(share, 0.25) << "the process used " << share * 100.0 << "% of " << wallUnits / 10000.0
                         << " ms of wall time";
}

const IdleCase kIdleCases[] = {
    {"running_every_200ms", 0, 2, 1000},
    {"ended_by_its_count", 1, 1, 500},
};

INSTANTIATE_TEST_SUITE_P(Cases, SeriesCpuTest, ::testing::ValuesIn(kIdleCases),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
