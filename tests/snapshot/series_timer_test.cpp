// The series timer on its own, driven by an action double whose results
// the test scripts: what each sequence of run results notifies, counts and
// ends, how the thread starts and stops, and the clock it runs on.
#include <ace/Thread_Manager.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_support.h"
#include "series_clock.h"
#include "snapshot_support.h"
#include "timer_snatch_object.h"

#if defined(_WIN32)
#include <ace/Init_ACE.h>
#include <windows.h>
#else
#include <time.h>
#endif

#if defined(_WIN32)
// On Windows ACE sets itself up from main(), and GoogleTest's main does not
// do it: without this the timer threads find no object manager.
class AceEnvironment : public ::testing::Environment {
 public:
  // GoogleTest sets environments up before the first test and tears them down after the last, so
  // ACE is ready for every series made here.
  void SetUp() override { ACE::init(); }
  void TearDown() override { ACE::fini(); }
};
::testing::Environment* const g_aceEnvironment =
    ::testing::AddGlobalTestEnvironment(new AceEnvironment);
#endif

namespace qvtest {
namespace {

// Goes into the action and is expected back in the notifications and in the port tag of the log
// lines.
const unsigned long kChannel = 7;
const char kProcMediaFile[] = "common_proc_media";

// What the series' copy of the action did; shared with the test.
struct ActionState {
  mutable std::mutex mutex;
  unsigned long initResult = 0;
  std::deque<unsigned long> results;  // results of the next runs
  unsigned long then = 0;             // result once `results` is used up
  std::size_t inits = 0;
  std::size_t runs = 0;
  std::size_t releases = 0;
  // Must stay 0: the series has to stop its runs before it releases the action.
  std::size_t runsAfterRelease = 0;
  // A set, so a single entry shows that all runs came from the same thread.
  std::set<std::thread::id> runThreads;

  std::size_t runCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }
};

// Copies share one ActionState, so whichever copy the series works on, its calls are counted in
// the same place.
class TestAction {
 public:
  TestAction(std::shared_ptr<ActionState> state, unsigned long channel)
      : m_state(std::move(state)), m_channel(channel) {}

  unsigned long init() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    ++m_state->inits;
    return m_state->initResult;
  }
  unsigned long action() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    ++m_state->runs;
    // Checked under the same lock that release takes, so a run is clearly before or after it.
    if (m_state->releases != 0) ++m_state->runsAfterRelease;
    m_state->runThreads.insert(std::this_thread::get_id());
    // Scripted results are used up front to back, then the same value is given forever. With {0,
    // 0, 14965} the third run is the first to fail.
    if (m_state->results.empty()) return m_state->then;
    const unsigned long r = m_state->results.front();
    m_state->results.pop_front();
    return r;
  }
  // Can count although it is const, because the counter lies behind the pointer.
  void release() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    ++m_state->releases;
  }
  unsigned long getChannelID() const { return m_channel; }

 private:
  std::shared_ptr<ActionState> m_state;
  unsigned long m_channel;
};

using Series = CTimerSnatchObject<TestAction>;

struct Line {
  int level;
  unsigned long code;
  std::string text;  // after the method and port tag
};

// The full message as logged, for example "[CTimerSnatchObject::svc] [PortID: 7] proc media data
// timer begin."
std::string tagged(const char* method, const std::string& text) {
  return std::string("[") + method + "] [PortID: " + std::to_string(kChannel) + "] " + text;
}

class SeriesTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is static and would otherwise still hold the notes of an earlier test.
    RunInfoRecorder::clear();
    // A baseline instead of an assumed 0, since ACE's thread manager is shared by the whole
    // process.
    m_threadsBefore = ACE_Thread_Manager::instance()->count_threads();
  }

  std::shared_ptr<ActionState> state = std::make_shared<ActionState>();

  // The lines one method of the series wrote, in order.
  std::vector<QvLogRecord> linesOf(const char* method) const {
    std::vector<QvLogRecord> out;
    // The closing bracket is part of the prefix, so a method whose name merely begins the same
    // does not match.
    const std::string prefix = std::string("[") + method + "] ";
    for (const QvLogRecord& r : log.records()) {
      if (r.message.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
    }
    return out;
  }
  // Exact counts: one more begin or end line than asked for fails as well. The begin lines come
  // from svc and the end lines from close.
  void expectThreadLines(std::size_t begins, std::size_t ends) const {
    const Line begin{2, 0, "proc media data timer begin."};
    const Line end{2, 0, "proc media data timer end."};
    expectOnly("CTimerSnatchObject::svc", std::vector<Line>(begins, begin));
    expectOnly("CTimerSnatchObject::close", std::vector<Line>(ends, end));
  }
  // Exactly these lines from `method`, each with the series' file.
  void expectOnly(const char* method, const std::vector<Line>& lines) const {
    const std::vector<QvLogRecord> got = linesOf(method);
    std::vector<std::string> text;
    for (const QvLogRecord& r : got) text.push_back(r.message);
    // The sizes must match before the loop indexes both vectors. A failed assertion leaves this
    // helper only; the calling test goes on.
    ASSERT_EQ(lines.size(), got.size()) << method << " wrote:\n" << join(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, got[i].level) << got[i].message;
      EXPECT_EQ(lines[i].code, got[i].code) << got[i].message;
      EXPECT_EQ(kProcMediaFile, got[i].file) << got[i].message;
      EXPECT_EQ(tagged(method, lines[i].text), got[i].message);
    }
  }
  void expectNoThreadLeft() const {
    // Fails if the series' thread is still registered with ACE, so it belongs after a release, a
    // destruction or a failed init.
    EXPECT_EQ(m_threadsBefore, ACE_Thread_Manager::instance()->count_threads());
  }

  // A fixture member outlives the locals of the test body, so lines written by a series'
  // destructor are captured too.
  LogCapture log;

 private:
  std::size_t m_threadsBefore = 0;
};

// One row: the results the runs give, and what the series must make of them.
struct SeriesCase {
  const char* name;
  std::uint32_t interval;
  std::uint32_t count;
  std::vector<unsigned long> results;  // the first runs
  unsigned long then;                  // every later run
  bool withCallback;
  // Counts every call of the action, including retries and ignored runs, which do not count
  // towards the series' own limit.
  std::size_t idleAfter;  // runs after which no more come; 0: keeps running
  std::vector<std::uint32_t> notes;
  std::vector<Line> lines;  // handle_timeout's lines
};

const Line kFinish{2, 0, "finish series snatch."};
const Line kNoCapacity{3, 14500, "hard disk has no capacity to snatch."};
Line failed(unsigned long code) { return {4, code, "series snatch failed."}; }

// In these rows 0 is a success and counts, 14501 is retried, 14966 is ignored, and other results
// end the series. In retries_are_not_counted the first 14501 notifies 16, the 0 counts one and
// rearms, the next 14501 notifies 16 again, its repeat is silent, and the last 0 makes two, so 20
// follows after five runs.
const SeriesCase kSeriesCases[] = {
    {"count1_one_run_then_20", 1, 1, {}, 0, true, 1, {20}, {kFinish}},
    {"count3_three_runs_then_20", 1, 3, {}, 0, true, 3, {20}, {kFinish}},
    {"count0_runs_until_stopped", 1, 0, {}, 0, true, 0, {}, {}},
    {"retry_notified_once_and_rearmed_by_success",
     1,
     0,
     {14501, 14501, 14501, 0, 14501, 14501},
     0,
     true,
     0,
     {16, 16},
     {}},
    {"retries_are_not_counted",
     1,
     2,
     {14501, 0, 14501, 14501, 0},
     0,
     true,
     5,
     {16, 16, 20},
     {kFinish}},
    {"ignored_runs_are_silent_and_not_counted",
     1,
     1,
     {14966, 14966, 14966, 0},
     0,
     true,
     4,
     {20},
     {kFinish}},
    {"ignored_runs_forever_stay_silent", 1, 0, {}, 14966, true, 0, {}, {}},
    {"first_run_failure_ends_with_19", 1, 5, {9}, 0, true, 1, {19}, {failed(9)}},
    {"first_run_no_capacity_ends_with_17", 1, 5, {14500}, 0, true, 1, {17}, {kNoCapacity}},
    {"failure_after_successes_ends_with_19",
     1,
     0,
     {0, 0, 14965},
     0,
     true,
     3,
     {19},
     {failed(14965)}},
    {"retry_then_failure", 1, 0, {14501, 12}, 0, true, 2, {16, 19}, {failed(12)}},
    {"interval0_runs_once_and_idles", 0, 0, {}, 0, true, 1, {}, {}},
    {"interval0_with_count1_finishes", 0, 1, {}, 0, true, 1, {20}, {kFinish}},
    {"no_callback_still_logs_the_end", 1, 1, {}, 0, false, 1, {}, {kFinish}},
    {"no_callback_still_logs_the_failure", 1, 0, {0, 5}, 0, false, 2, {}, {failed(5)}},
    // 32-bit microseconds of these would wrap to 704 us and to about 23 min.
    {"interval_4294968ms_does_not_wrap", 4294968u, 0, {}, 0, true, 1, {}, {}},
    {"interval_4000000000ms_does_not_wrap", 4000000000u, 0, {}, 0, true, 1, {}, {}},
};

// gtest names a failing row by this instead of dumping its bytes.
void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

// Joins the shared fixture with the parameter interface, so the rows use the same checks as the
// single tests below.
class SeriesTableTest : public SeriesTimerTest, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(SeriesTableTest, ResultsDriveNotificationsCountAndEnd) {
  const SeriesCase& c = GetParam();
  {
    // The script is complete before initProcData starts the thread that reads it.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->results.assign(c.results.begin(), c.results.end());
    state->then = c.then;
  }
  Series series(TestAction(state, kChannel), c.interval, c.count,
                c.withCallback ? &RunInfoRecorder::callback : nullptr);
  ASSERT_EQ(0u, series.initProcData());

  if (c.idleAfter != 0) {
    // Waits for the count instead of sleeping a fixed time, so a slow machine only takes longer.
    ASSERT_TRUE(eventually([&] { return state->runCount() >= c.idleAfter; }))
        << "runs: " << state->runCount();
    ASSERT_TRUE(eventually([&] { return RunInfoRecorder::all().size() >= c.notes.size(); }));
    // The end's line follows its notification on the series thread.
    ASSERT_TRUE(eventually(
        [&] { return linesOf("CTimerSnatchObject::handle_timeout").size() >= c.lines.size(); }));
    // Many intervals later nothing more has run, and the thread still idles.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Equality matters here: the wait above was content with at least this many runs.
    EXPECT_EQ(c.idleAfter, state->runCount());
    // The thread has begun and not ended: a finished series keeps it until it is released.
    expectThreadLines(1, 0);
  } else {
    // Five runs past the script. The runs follow each other on one thread, so by then the
    // notifications for the scripted results are all out, and a wrong one for a later run would
    // probably show too.
    const std::size_t past = c.results.size() + 5;
    ASSERT_TRUE(eventually([&] { return state->runCount() >= past; }))
        << "runs: " << state->runCount();
  }
  // In the rows that keep running this is read while the series still works, which is fine because
  // their later results notify nothing.
  EXPECT_EQ(c.notes, RunInfoRecorder::codes());
  expectOnly("CTimerSnatchObject::handle_timeout", c.lines);

  series.releaseProcData();
  // Taken after the release has returned; the last line of the test compares with it.
  const std::size_t runsAtRelease = state->runCount();
  // There is no polling here on purpose: the end line must be there once releaseProcData returns,
  // so that call has to wait for the thread.
  expectThreadLines(1, 1);
  expectNoThreadLeft();
  {
    // Held for this block only. The mutex is not recursive, and runCount locks it again further
    // down.
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_EQ(1u, state->inits);
    EXPECT_EQ(1u, state->releases);
    EXPECT_EQ(0u, state->runsAfterRelease);
    // Must hold before the set's first element is read, here and in the loop below.
    ASSERT_EQ(1u, state->runThreads.size());
    EXPECT_NE(std::this_thread::get_id(), *state->runThreads.begin());
  }
  for (const RunInfoNote& n : RunInfoRecorder::all()) {
    EXPECT_EQ(kChannel, n.channel);
    EXPECT_EQ(0u, n.value);
    EXPECT_EQ(*state->runThreads.begin(), n.thread) << "notified off the series thread";
  }
  // Ten intervals of the 1 ms rows, enough for a timer that outlived the release to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runsAtRelease, state->runCount());
}

INSTANTIATE_TEST_SUITE_P(Sequences, SeriesTableTest, ::testing::ValuesIn(kSeriesCases),
                         [](const ::testing::TestParamInfo<SeriesCase>& info) {
                           // GoogleTest builds the test's name from this, so row names must be
                           // unique and use only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(SeriesTimerTest, LargeIntervalSchedulesTheNextRunThatFarAhead) {
  for (std::uint32_t interval : {4294968u, 4000000000u}) {
    // Each interval gets its own state, so the wait for exactly one run starts from 0.
    auto own = std::make_shared<ActionState>();
    Series series(TestAction(own, kChannel), interval, 0, nullptr);
    ASSERT_EQ(0u, series.initProcData());
    ASSERT_TRUE(eventually([&] { return own->runCount() == 1; }));
    ACE_Time_Value ahead;
    {
      // The series thread uses the same queue. The guard ends with this block, before
      // releaseProcData, so the test does not hold the queue's lock while it waits for that
      // thread.
      ACE_Guard<ACE_SYNCH_RECURSIVE_MUTEX> guard(series.timer_queue()->mutex());
      ASSERT_FALSE(series.timer_queue()->is_empty());
      // Uses the queue's own clock, because its times are not wall clock times.
      ahead = series.timer_queue()->earliest_time() - series.timer_queue()->gettimeofday();
    }
    const time_t seconds = static_cast<time_t>(interval / 1000);
    // Minutes of slack: this checks the arithmetic, not the punctuality.
    EXPECT_GT(ahead.sec(), seconds - 600) << interval;
    // The time left cannot exceed the interval, and sec() drops the fraction just as the division
    // by 1000 did.
    EXPECT_LE(ahead.sec(), seconds) << interval;
    series.releaseProcData();
  }
}

TEST_F(SeriesTimerTest, InitFailureReturnsItsCodeAndStartsNoThread) {
  // Any value but 0 would do; it has to come back unchanged from initProcData and in the log line.
  state->initResult = 41;
  {
    Series series(TestAction(state, kChannel), 1, 0, &RunInfoRecorder::callback);
    EXPECT_EQ(41u, series.initProcData());
    expectOnly("CTimerSnatchObject::initProcData", {{4, 41, "action obj init failed."}});
    expectNoThreadLeft();
  }
  // Checked after the series is destroyed, so this also covers its destructor: with no thread
  // begun, none may report an end.
  expectThreadLines(0, 0);
  std::lock_guard<std::mutex> lock(state->mutex);
  EXPECT_EQ(0u, state->runs);
  EXPECT_EQ(0u, state->releases) << "a failed init is not released";
  EXPECT_TRUE(RunInfoRecorder::all().empty());
}

TEST_F(SeriesTimerTest, DestroyingARunningSeriesEndsItsThreadFirst) {
  {
    Series series(TestAction(state, kChannel), 1, 0, &RunInfoRecorder::callback);
    ASSERT_EQ(0u, series.initProcData());
    // Several runs show that the series is in full swing when the block destroys it.
    ASSERT_TRUE(eventually([&] { return state->runCount() >= 3; }));
  }
  // The destructor must have waited for the thread, as these lines are checked without polling.
  expectThreadLines(1, 1);
  expectNoThreadLeft();
  std::lock_guard<std::mutex> lock(state->mutex);
  EXPECT_EQ(1u, state->releases);
  EXPECT_EQ(0u, state->runsAfterRelease);
}

TEST_F(SeriesTimerTest, DestroyingAfterReleaseDoesNotReleaseAgain) {
  {
    Series series(TestAction(state, kChannel), 1, 1, nullptr);
    ASSERT_EQ(0u, series.initProcData());
    // The finish line shows that the single run is over. The thread still idles then, so the
    // release below has something to end.
    ASSERT_TRUE(eventually([&] { return !linesOf("CTimerSnatchObject::handle_timeout").empty(); }));
    series.releaseProcData();
  }
  expectThreadLines(1, 1);
  std::lock_guard<std::mutex> lock(state->mutex);
  // One release and one end line in all, although both releaseProcData and the destructor ran.
  EXPECT_EQ(1u, state->releases);
}

TEST_F(SeriesTimerTest, ManySeriesSideBySideEachKeepTheirOwnCount) {
  std::vector<std::shared_ptr<ActionState>> states;
  std::vector<std::unique_ptr<Series>> series;
  for (std::uint32_t i = 0; i < 8; ++i) {
    states.push_back(std::make_shared<ActionState>());
    // Channel 100 + i and count i + 1 differ for each series, so a mix-up between them would show
    // in the counts or in the set of channels.
    series.push_back(std::make_unique<Series>(TestAction(states.back(), 100 + i), 1, i + 1,
                                              &RunInfoRecorder::callback));
    ASSERT_EQ(0u, series.back()->initProcData());
  }
  // One finish notification from each of the eight, whatever order they come in.
  ASSERT_TRUE(eventually([&] { return RunInfoRecorder::all().size() == 8; }));
  for (std::uint32_t i = 0; i < 8; ++i) {
    series[i]->releaseProcData();
    // Read after the release, when this series can no longer run.
    EXPECT_EQ(i + 1, states[i]->runCount()) << "series " << i;
  }
  std::set<std::uint32_t> channels;
  for (const RunInfoNote& n : RunInfoRecorder::all()) {
    EXPECT_EQ(20u, n.code);
    channels.insert(n.channel);
  }
  // Eight notes from eight different channels means that each series reported once.
  EXPECT_EQ(8u, channels.size());
  expectNoThreadLeft();
}

// Seconds since boot, the monotonic clock's epoch, not the wall clock's 1970.
long monotonicSeconds() {
#if defined(_WIN32)
  LARGE_INTEGER frequency, counter;
  if (!QueryPerformanceFrequency(&frequency) || !QueryPerformanceCounter(&counter)) return -1;
  // Whole seconds are enough, as the test allows a difference of two.
  return static_cast<long>(counter.QuadPart / frequency.QuadPart);
#else
  timespec mono;
  // A failure gives -1, which the test catches before it compares.
  if (clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return -1;
  return static_cast<long>(mono.tv_sec);
#endif
}

TEST(SeriesClockTest, QueueClockIsTheMonotonicClock) {
  QvSeriesTimerWheel wheel;
  const long mono = monotonicSeconds();
  ASSERT_GE(mono, 0);
  const ACE_Time_Value queue = wheel.gettimeofday();
  // Two seconds cover the dropped fractions and the time between the two readings. A wall clock
  // counting from 1970 would be off by far more unless the machine had been up for decades.
  EXPECT_LE(std::labs(static_cast<long>(queue.sec()) - mono), 2L);
}

// The reading takes a plain function pointer, which cannot carry a value of its own, so the fake
// clock gets it from here.
std::uint64_t g_fileTime = 0;
std::uint64_t fakeFileTime() { return g_fileTime; }

struct ClockCase {
  const char* name;
  // Ticks per second; 0 stands for a machine without such a counter.
  std::int64_t frequency;
  bool counterRead;
  std::int64_t counter;
  // In steps of 100 ns. It matters just in the rows that fall back to system time.
  std::uint64_t fileTime;
  time_t sec;
  suseconds_t usec;
};

// FILETIME of 1970-01-01 plus what the row adds.
const std::uint64_t k1970 = 116444736000000000ULL;

// 12345678901 ticks at 10000000 a second are 1234 s and 5678901 ticks, cut to 567 ms. At 3 a
// second, 5 ticks leave 2, or 666 ms. The fast counter's value times 1000000 would not fit 64
// bits, so seconds must be split off first. System time keeps its microseconds: 1234567890 steps
// of 100 ns are 123 s and 456789 us.
const ClockCase kClockCases[] = {
    {"ten_megahertz", 10000000, true, 12345678901LL, 0, 1234, 567000},
    {"remainder_truncates_to_milliseconds", 3, true, 5, 0, 1, 666000},
    {"exact_second", 1000, true, 42000, 0, 42, 0},
    {"fast_counter_does_not_overflow", 3000000000LL, true, 3000000000LL * 1000000 + 2999999999LL, 0,
     1000000, 999000},
    {"no_counter_uses_system_time", 0, true, 999, k1970 + 15000000, 1, 500000},
    {"failed_read_uses_system_time", 10000000, false, 999, k1970 + 1234567890, 123, 456789},
};

// Shows the row's name in failure messages in place of its bytes.
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SeriesClockReadingTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SeriesClockReadingTest, GivesSecondsAndMilliseconds) {
  const ClockCase& c = GetParam();
  // Set before the reading, which may call fakeFileTime. In the rows with a usable counter it is
  // 0, so a wrong fallback would not give the expected time.
  g_fileTime = c.fileTime;
  const ACE_Time_Value t = seriesClockReading(c.frequency, c.counterRead, c.counter, &fakeFileTime);
  EXPECT_EQ(c.sec, t.sec());
  EXPECT_EQ(c.usec, t.usec());
}

INSTANTIATE_TEST_SUITE_P(Readings, SeriesClockReadingTest, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) {
                           // The row names double as test names and must be unique within this
                           // table.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvtest
