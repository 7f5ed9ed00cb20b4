// Single pictures and series of pictures through the module, as a host
// takes them, against the scripted library: where the picture's directory
// is cut and made, which requests are refused before the library is asked,
// how a series numbers its pictures and reports to the host, and that a
// port can be deleted while its series is taking a slow picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_fixture.h"
#include "snapshot_support.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// These two names are compared with a log record's file field, which lets a test tell lines about
// a request apart from lines about the series timer.
const char kFilterFile[] = "qv_orva_filter";
const char kProcMediaFile[] = "common_proc_media";
const char kCatch[] = "catchSnatchPicture";
const char kOnce[] = "COrvaFilter::snatchOnce";
const char kStart[] = "COrvaFilter::startSnatchSeries";
const char kStop[] = "COrvaFilter::stopSnatchSeries";
// The refusal text prints the format as a number, so the 2 here has to match "picture format is
// 2." in kRefusalCases.
const tagPictureFormat kBadFormat = static_cast<tagPictureFormat>(2);

// Builds the start of an expected line: tag(kOnce, 5) gives "[COrvaFilter::snatchOnce] [PortID: 5]
// ". The trailing space is included, so callers append the message text directly.
std::string tag(const char* method, std::uint32_t port) {
  return std::string("[") + method + "] [PortID: " + std::to_string(port) + "] ";
}

// The file system's view of a path given with either separator.
fs::path native(std::string path) {
  // On POSIX a backslash is an ordinary character in a file name, so without this step a check on
  // "back\only" would look for one oddly named entry instead of two nested directories.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return fs::path(path);
}

// Aborts the test program when a scenario hangs instead of letting ctest
// time it out without saying where.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : m_what(std::move(what)), m_thread([this, limit] { watch(limit); }) {}
  // The flag is set under the mutex before the notify, so the watcher either finds it true when it
  // tests the predicate or is already waiting and gets woken. The join keeps the mutex and the
  // condition variable alive until the watcher has left them.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate form returns the flag's value, so false means the limit passed with the
    // scenario still running. Spurious wakeups do not end the wait, and a scenario that finishes
    // before the thread gets here returns at once.
    if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
      std::fprintf(stderr, "watchdog: %s did not finish within %lld s (deadlock?)\n",
                   m_what.c_str(), static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::abort();
    }
  }

  std::string m_what;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;  // last: starts once the rest is built
};

// Every test below gets an empty directory of its own and starts with no recorded notifications.
// Settings that live outside the port are put back afterwards, so the tests do not depend on their
// order.
class SnapshotTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The recorder's notes are static and would otherwise carry over from an earlier test, where
    // they would satisfy a wait for the first notification too early.
    RunInfoRecorder::clear();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests contain slashes, as in
    // "Paths/SeparatorTest.<test>/backslashes". Replacing them keeps each test's directory a
    // single level below "snapshot/".
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir = testRoot() + "snapshot/" + name + "/";
    std::error_code ec;
    // What an earlier run left behind would let the checks for a made directory pass without the
    // module doing anything. The error code overload keeps this removal from throwing; the
    // creation after it does throw if it fails.
    fs::remove_all(native(dir), ec);
    fs::create_directories(native(dir));
  }
  void TearDown() override {
    // Tests raise the free space limit to the maximum and make the action's init fail. Both are
    // global settings, and TearDown also runs after a failed ASSERT, so the next test does not
    // inherit them.
    qvSetSnatchMinFreeBytes(1024ULL * 1024ULL);
    qvSetSnatchActionInitResult(0);
    PluginTest::TearDown();
  }

  // Binds the library and opens the clip, so the port can take pictures.
  void startFile(Port& port) {
    port.source->setLocalAddr("/media/clip.mp4", 0);
    // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
    // carries on.
    ASSERT_EQ(14316u, port.source->readDataPacket(0));
    // Discards what opening the clip left in the call journal and the log, so later counts and
    // "exactly these lines" checks cover only the picture requests.
    newCalls();
    log.clear();
  }
  // The Snatch calls since the last newCalls(), and the calls consumed.
  Lines newSnatches() {
    Lines out;
    for (const std::string& call : newCalls()) {
      // With start position 0, rfind can match only at the front, so this is a prefix test. Calls
      // of other kinds are dropped here and will not show up in a later newCalls().
      if (call.rfind("Snatch(", 0) == 0) out.push_back(call);
    }
    return out;
  }
  Lines linesIn(const char* file) const {
    Lines out;
    for (const QvLogRecord& r : log.records()) {
      if (r.file == file) out.push_back(r.message);
    }
    return out;
  }
  void expectLine(const char* file, int level, unsigned long code, const std::string& text) const {
    EXPECT_TRUE(log.has(level, code, file, text))
        << "missing (" << level << ", " << code << ", " << file << ") " << text << "\nlogged:\n"
        << join(log.messages());
  }
  // For lines the series thread writes after notifying the host.
  void expectLineSoon(const char* file, int level, unsigned long code,
                      const std::string& text) const {
    // The result is ignored because expectLine repeats the check and prints the whole log on
    // failure. A line that never comes costs the full ten second deadline.
    eventually([&] { return log.has(level, code, file, text); });
    expectLine(file, level, code, text);
  }
  // Counts by method alone, whatever the port, level or code. Tests use it to show that a step was
  // never reached or had nothing to report.
  std::size_t linesOf(const char* method) const {
    std::size_t n = 0;
    const std::string prefix = std::string("[") + method + "]";
    for (const QvLogRecord& r : log.records()) n += r.message.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  static CISnatchPicture* snatch(Port& port) { return port.as<CISnatchPicture>(); }
  // Called before a series starts, since the series notifies from its own thread and could finish
  // before a callback registered later is in place.
  static void watchRunInfo(Port& port) {
    ASSERT_EQ(0u, port.as<CISetSplitterInfo>()->setSplitterRunInfoCB(&RunInfoRecorder::callback));
  }

  std::string dir;  // this test's own directory, with a trailing '/'
};

// --- single pictures: where the directory is cut ---

struct SeparatorCase {
  // Becomes the last part of the test's name, where gtest accepts only letters, digits and
  // underscores and needs each name to be unique.
  const char* name;
  const char* path;       // below the test's directory
  const char* directory;  // what must exist afterwards, with '/'
  tagPictureFormat format;
  // The number the library must receive for the format: 1 for JPEG, 0 for BMP.
  int pictureType;
};

// The mixed rows catch a cut that prefers one kind of separator. In "mix2/a/b\c\p.bmp" the last
// '/' would give only "mix2/a", and in "mix\a\b/c/p.jpg" the last backslash would give only
// "mix\a"; both would leave deeper directories unmade.
const SeparatorCase kSeparatorCases[] = {
    {"forward_slashes", "fwd/only/p.jpg", "fwd/only", QV_PICTURE_JPEG, 1},
    {"backslashes", "back\\only\\p.bmp", "back/only", QV_PICTURE_BMP, 0},
    {"forward_after_backslashes", "mix\\a\\b/c/p.jpg", "mix/a/b/c", QV_PICTURE_JPEG, 1},
    {"backslash_after_forward_slashes", "mix2/a/b\\c\\p.bmp", "mix2/a/b/c", QV_PICTURE_BMP, 0},
};

// gtest finds this by argument-dependent lookup and prints the case's name in failures instead of
// the bytes of the struct.
void PrintTo(const SeparatorCase& c, std::ostream* os) { *os << c.name; }

class SeparatorTest : public SnapshotTest, public ::testing::WithParamInterface<SeparatorCase> {};

TEST_P(SeparatorTest, DirectoryEndsAtTheLastSeparatorAndSnatchGetsTheWholePath) {
  const SeparatorCase& c = GetParam();
  Port port(*module, 4);
  startFile(port);
  const std::string path = dir + c.path;

  EXPECT_EQ(0u, snatch(port)->snatchOnce(path, c.format));
  // The path must arrive as it was given, backslashes included; only the creation of the directory
  // interprets the separators. The leading 0 is the library's port number, not the adapter's 4.
  EXPECT_EQ(Lines({"Snatch(0," + path + "," + std::to_string(c.pictureType) + ")"}), newSnatches());
  EXPECT_TRUE(fs::is_directory(native(dir + c.directory))) << c.directory;
  EXPECT_FALSE(fs::exists(native(path))) << "the file name was made a directory";
  EXPECT_TRUE(linesIn(kFilterFile).empty()) << join(linesIn(kFilterFile));
}

INSTANTIATE_TEST_SUITE_P(Paths, SeparatorTest, ::testing::ValuesIn(kSeparatorCases),
                         [](const ::testing::TestParamInfo<SeparatorCase>& info) {
                           return std::string(info.param.name);
                         });

// --- single pictures that are refused ---

struct RefusalCase {
  const char* name;
  std::function<void(Scripted&)> script;
  const char* path;  // below the test's directory unless `bare`
  // True passes the path without the test's directory in front, which is the way to get a path
  // with no separator in it.
  bool bare;
  tagPictureFormat format;
  std::uint32_t result;     // snatchOnce's, after the action's mapping
  unsigned long catchCode;  // code of the callback's line
  const char* catchText;    // the callback's line after the tag
  const char* mustExist;    // directory made before the refusal, or null
  // A refusal or exception by the library still counts as one call, because the library was asked;
  // the earlier refusals must leave this at 0.
  std::size_t snatchCalls;
};

// The callback logs its own code, and snatchOnce may return another: 14965 comes back as 14501,
// while 14954 passes through unchanged. Rows with a mustExist directory show that it is made
// before the format is checked or the library is called.
const RefusalCase kRefusalCases[] = {
    {"no_separator", [](Scripted&) {}, "qv_snapshot_nosep_probe.jpg", true, QV_PICTURE_JPEG, 14501,
     14965, "file path is wrong.", nullptr, 0},
    {"unsupported_format_after_the_directory", [](Scripted&) {}, "fmt/p.jpg", false, kBadFormat,
     14954, 14954, "picture format not support, picture format is 2.", "fmt", 0},
    {"library_refuses",
     [](Scripted& s) {
       // A result of 0 from Snatch means refusal. The adapter then asks for the last error, so the
       // 77 scripted next has to turn up in the logged text.
       s.setResult("Snatch", 0);
       s.setResult("GetLastErr", 77);
     },
     "lib/p.jpg", false, QV_PICTURE_JPEG, 14501, 14965,
     "Call ORVA_FILTER_Snatch failed, error info: 77.", "lib", 1},
    {"library_throws", [](Scripted& s) { s.setThrow("Snatch", true); }, "throw/p.bmp", false,
     QV_PICTURE_BMP, 14501, 14965, "capture picture throw exception, picture format is 0.", "throw",
     1},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public SnapshotTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedPictureIsLoggedAndReported) {
  const RefusalCase& c = GetParam();
  Port port(*module, 5);
  startFile(port);
  // Scripted after startFile, so the failure hits the picture and not the opening of the clip.
  c.script(scripted());
  const std::string path = c.bare ? std::string(c.path) : dir + c.path;

  EXPECT_EQ(c.result, snatch(port)->snatchOnce(path, c.format));
  EXPECT_EQ(c.snatchCalls, newSnatches().size());
  // A refusal leaves two lines: the callback's with the detailed cause, then snatchOnce's with the
  // code it returns. The size check below rules out any further line from that file.
  expectLine(kFilterFile, 4, c.catchCode, tag(kCatch, 5) + c.catchText);
  expectLine(kFilterFile, 4, c.result, tag(kOnce, 5) + "snatch action failed");
  EXPECT_EQ(2u, linesIn(kFilterFile).size()) << join(linesIn(kFilterFile));
  if (c.mustExist != nullptr) {
    EXPECT_TRUE(fs::is_directory(native(dir + c.mustExist)));
  }
  if (c.bare) {
    EXPECT_FALSE(fs::exists(native(path))) << "made a directory of a bare name";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SnapshotTest, DirectoryThatCannotBeMadeGives10421WithCreateDirsCode) {
  Port port(*module, 6);
  startFile(port);
  { std::ofstream(native(dir + "file")) << "not a directory"; }
  const std::string directory = dir + "file/sub";
  // A plain file stands where a parent directory is needed, so creation must fail. The code is
  // taken from the same kind of call made directly, because it is not fixed by the test, whereas
  // snatchOnce itself answers 10421.
  const unsigned long expected = CQVSystem::createDir(directory.c_str());
  ASSERT_NE(0u, expected);
  log.clear();

  EXPECT_EQ(10421u, snatch(port)->snatchOnce(directory + "/p.jpg", QV_PICTURE_JPEG));
  expectLine(kFilterFile, 4, expected,
             tag(kCatch, 6) + "failed to create diretory " + directory + ".");
  expectLine(kFilterFile, 4, 10421, tag(kOnce, 6) + "snatch action failed");
  EXPECT_TRUE(newSnatches().empty());
}

TEST_F(SnapshotTest, PortWithoutASnatchFunctionIsRefusedSilently) {
  struct Case {
    // Serves both as the library variant handed to Port and as the name of the directory that must
    // not appear.
    const char* tag;
    bool start;
  };
  // Never started: nothing bound yet. no_snatch: bound, but lacks Snatch.
  for (const Case& c : {Case{"scripted", false}, Case{"no_snatch", true}}) {
    SCOPED_TRACE(c.tag);
    Port port(*module, 7, c.tag);
    if (c.start) startFile(port);
    log.clear();
    newCalls();
    EXPECT_EQ(14501u, snatch(port)->snatchOnce(dir + c.tag + "/p.jpg", QV_PICTURE_JPEG));
    // The result is 14501, as for a refusing library, but here no callback line explains it. With
    // the missing directory this shows that the function is looked for before any other work.
    EXPECT_EQ(0u, linesOf(kCatch)) << join(log.messages());
    expectLine(kFilterFile, 4, 14501, tag(kOnce, 7) + "snatch action failed");
    EXPECT_FALSE(fs::exists(native(dir + c.tag))) << "the directory was made";
    EXPECT_TRUE(newSnatches().empty());
  }
}

TEST_F(SnapshotTest, FullDiskFailsTheActionBeforeTheLibraryIsAsked) {
  Port port(*module, 8);
  startFile(port);
  // No disk has this many bytes free, so the space check fails whatever machine runs the test.
  qvSetSnatchMinFreeBytes(~0ULL);
  EXPECT_EQ(14500u, snatch(port)->snatchOnce(dir + "full/p.jpg", QV_PICTURE_JPEG));
  expectLine(kFilterFile, 4, 14500, tag(kOnce, 8) + "snatch action failed");
  EXPECT_EQ(0u, linesOf(kCatch));
  EXPECT_TRUE(newSnatches().empty());
}

// --- series ---

TEST_F(SnapshotTest, SeriesPicturesAreNumberedAndTheHostHears20AtTheCount) {
  Port port(*module, 9);
  startFile(port);
  watchRunInfo(port);
  const std::string base = dir + "series\\p";

  // The last argument is the number of pictures. Tests that pass 0 get a series that runs until it
  // is stopped.
  ASSERT_EQ(0u, snatch(port)->startSnatchSeries(base + ".jpg", QV_PICTURE_JPEG, 1, 3));
  ASSERT_TRUE(eventually([] { return !RunInfoRecorder::all().empty(); }));
  // The first picture keeps the given name and later ones get their number before the extension:
  // p.jpg, p_2.jpg, p_3.jpg. The notification comes after the last picture, so the journal is
  // complete by now.
  EXPECT_EQ(Lines({"Snatch(0," + base + ".jpg,1)", "Snatch(0," + base + "_2.jpg,1)",
                   "Snatch(0," + base + "_3.jpg,1)"}),
            newSnatches());
  const std::vector<RunInfoNote> notes = RunInfoRecorder::all();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(9u, notes[0].channel);
  EXPECT_EQ(20u, notes[0].code);
  EXPECT_EQ(0u, notes[0].value);
  // The callback runs on a thread other than the one that started the series, so a host's callback
  // has to cope with that.
  EXPECT_NE(std::this_thread::get_id(), notes[0].thread);
  expectLineSoon(kProcMediaFile, 2, 0,
                 tag("CTimerSnatchObject::handle_timeout", 9) + "finish series snatch.");
  expectLine(kProcMediaFile, 2, 0,
             tag("CTimerSnatchObject::svc", 9) + "proc media data timer begin.");

  // The series has already ended by itself, yet only this stop closes its timer object and
  // produces the "timer end" line.
  snatch(port)->stopSnatchSeries();
  expectLine(kProcMediaFile, 2, 0,
             tag("CTimerSnatchObject::close", 9) + "proc media data timer end.");
  EXPECT_TRUE(newSnatches().empty());
}

TEST_F(SnapshotTest, SecondStartIsRefusedUntilTheEndedSeriesIsStopped) {
  Port port(*module, 10);
  startFile(port);
  watchRunInfo(port);
  ASSERT_EQ(0u, snatch(port)->startSnatchSeries(dir + "a/p.jpg", QV_PICTURE_JPEG, 1, 1));
  ASSERT_TRUE(
      eventually([] { return RunInfoRecorder::codes() == std::vector<std::uint32_t>{20}; }));

  // Ended by itself, but its object stays until stopped.
  EXPECT_EQ(14814u, snatch(port)->startSnatchSeries(dir + "b/p.jpg", QV_PICTURE_JPEG, 1, 1));
  expectLine(kFilterFile, 4, 14814, tag(kStart, 10) + "already started series snatch.");
  EXPECT_EQ(1u, newSnatches().size());

  snatch(port)->stopSnatchSeries();
  // A line from the stop method would be the "has not started" complaint; stopping a series that
  // ended by itself must not cause it.
  EXPECT_EQ(0u, linesOf(kStop));
  ASSERT_EQ(0u, snatch(port)->startSnatchSeries(dir + "c/p.jpg", QV_PICTURE_JPEG, 1, 1));
  // The recorder is not cleared in between, so the two codes are one 20 from each series. The
  // first series' picture was already consumed by newSnatches above, which leaves only the one in
  // "c".
  ASSERT_TRUE(eventually([] { return RunInfoRecorder::codes().size() == 2; }));
  EXPECT_EQ(Lines({"Snatch(0," + dir + "c/p.jpg,1)"}), newSnatches());
  snatch(port)->stopSnatchSeries();
}

TEST_F(SnapshotTest, RunningSeriesIsLeftAloneByARefusedStartAndBySinglePictures) {
  Port port(*module, 11);
  startFile(port);
  ASSERT_EQ(0u, snatch(port)->startSnatchSeries(dir + "run/p.jpg", QV_PICTURE_JPEG, 1, 0));
  ASSERT_TRUE(eventually([] { return scripted().callCount("Snatch") >= 2; }));

  EXPECT_EQ(14814u, snatch(port)->startSnatchSeries(dir + "other/p.jpg", QV_PICTURE_BMP, 1, 0));
  EXPECT_EQ(0u, snatch(port)->snatchOnce(dir + "single/x.jpg", QV_PICTURE_JPEG));
  // Counted after both requests, so three more pictures prove that neither the refused start nor
  // the single picture ended the series.
  const std::size_t seen = scripted().callCount("Snatch");
  ASSERT_TRUE(eventually([&] { return scripted().callCount("Snatch") >= seen + 3; }))
      << "the series stopped";

  snatch(port)->stopSnatchSeries();
  const Lines calls = newSnatches();
  // Taken once the stop has returned. The count must not move during the sleep below, so a stop
  // may not return while a picture is still to come.
  const std::size_t afterStop = scripted().callCount("Snatch");
  std::size_t single = 0;
  for (const std::string& call : calls) {
    EXPECT_EQ(std::string::npos, call.find("other")) << call;
    single += call == "Snatch(0," + dir + "single/x.jpg,1)" ? 1 : 0;
  }
  EXPECT_EQ(1u, single);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(afterStop, scripted().callCount("Snatch")) << "pictures after the stop";
}

TEST_F(SnapshotTest, ActionThatCannotStartFailsTheRequestAndLeavesNoSeries) {
  Port port(*module, 13);
  startFile(port);
  qvSetSnatchActionInitResult(4321);
  // The init code reaches the caller unchanged from both kinds of request, unlike the codes of a
  // failed picture, which may be mapped.
  EXPECT_EQ(4321u, snatch(port)->snatchOnce(dir + "once.jpg", QV_PICTURE_JPEG));
  expectLine(kFilterFile, 4, 4321, tag(kOnce, 13) + "init snatch action failed");
  EXPECT_EQ(4321u, snatch(port)->startSnatchSeries(dir + "s.jpg", QV_PICTURE_JPEG, 10, 2));
  expectLine(kFilterFile, 4, 4321, tag(kStart, 13) + "start series snatch failed.");
  EXPECT_TRUE(newSnatches().empty());

  // Nothing was left behind: a stop finds no series, a new start runs.
  log.clear();
  snatch(port)->stopSnatchSeries();
  expectLine(kFilterFile, 4, 14816, tag(kStop, 13) + "has not started series snatch.");
  qvSetSnatchActionInitResult(0);
  EXPECT_EQ(0u, snatch(port)->startSnatchSeries(dir + "s.jpg", QV_PICTURE_JPEG, 10, 1));
  snatch(port)->stopSnatchSeries();
}

TEST_F(SnapshotTest, StopWithoutASeriesLogs14816EachTime) {
  // The clip is never opened here, so the complaint must come even from a port that has no library
  // bound.
  Port port(*module, 12);
  snatch(port)->stopSnatchSeries();
  snatch(port)->stopSnatchSeries();
  const std::string line = tag(kStop, 12) + "has not started series snatch.";
  const std::vector<QvLogRecord> got = log.withMessage(line);
  ASSERT_EQ(2u, got.size()) << join(log.messages());
  for (const QvLogRecord& r : got) {
    EXPECT_EQ(4, r.level);
    EXPECT_EQ(14816u, r.code);
    EXPECT_EQ(kFilterFile, r.file);
  }
}

struct SeriesEndCase {
  const char* name;
  std::function<void()> setup;
  tagPictureFormat format;
  // The code the host must hear, and hear only once: 17 for a full disk, 19 for an unsupported
  // format.
  std::uint32_t note;
  int level;
  unsigned long code;
  const char* text;
  std::size_t snatchCalls;
};

const SeriesEndCase kSeriesEndCases[] = {
    {"full_disk_17", [] { qvSetSnatchMinFreeBytes(~0ULL); }, QV_PICTURE_JPEG, 17, 3, 14500,
     "hard disk has no capacity to snatch.", 0},
    {"unsupported_format_19", [] {}, kBadFormat, 19, 4, 14954, "series snatch failed.", 0},
};

void PrintTo(const SeriesEndCase& c, std::ostream* os) { *os << c.name; }

class SeriesEndTest : public SnapshotTest, public ::testing::WithParamInterface<SeriesEndCase> {};

TEST_P(SeriesEndTest, FailedFirstPictureEndsTheSeriesWithItsNotification) {
  const SeriesEndCase& c = GetParam();
  Port port(*module, 13);
  startFile(port);
  watchRunInfo(port);
  c.setup();
  // The start itself succeeds, because the failure only appears when the series thread tries its
  // first picture.
  ASSERT_EQ(0u, snatch(port)->startSnatchSeries(dir + "end/p.jpg", c.format, 1, 5));
  ASSERT_TRUE(eventually([] { return !RunInfoRecorder::all().empty(); }));
  // Five pictures were asked for, so a series that wrongly went on would fail again within this
  // pause and add a second code.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(std::vector<std::uint32_t>{c.note}, RunInfoRecorder::codes());
  expectLineSoon(kProcMediaFile, c.level, c.code,
                 tag("CTimerSnatchObject::handle_timeout", 13) + c.text);
  EXPECT_EQ(c.snatchCalls, newSnatches().size());
  snatch(port)->stopSnatchSeries();
}

INSTANTIATE_TEST_SUITE_P(Cases, SeriesEndTest, ::testing::ValuesIn(kSeriesEndCases),
                         [](const ::testing::TestParamInfo<SeriesEndCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SnapshotTest, RefusingLibraryIsNotifiedOnceUntilAPictureIsTakenAgain) {
  Port port(*module, 14);
  startFile(port);
  watchRunInfo(port);
  scripted().setResult("Snatch", 0);
  ASSERT_EQ(0u, snatch(port)->startSnatchSeries(dir + "retry/p.jpg", QV_PICTURE_JPEG, 1, 0));
  // Five refused pictures with a single 16 show that a refusal neither ends the series nor is
  // reported each time.
  ASSERT_TRUE(eventually([] { return scripted().callCount("Snatch") >= 5; }));
  EXPECT_EQ(std::vector<std::uint32_t>{16}, RunInfoRecorder::codes());

  scripted().setResult("Snatch", 1);
  std::size_t seen = scripted().callCount("Snatch");
  // Waits for several calls because one in progress may still use the old answer. After at least
  // one success the report is armed again, so the refusals that follow add a second 16 and the
  // final list is {16, 16}.
  ASSERT_TRUE(eventually([&] { return scripted().callCount("Snatch") >= seen + 3; }));
  scripted().setResult("Snatch", 0);
  seen = scripted().callCount("Snatch");
  ASSERT_TRUE(eventually([&] { return scripted().callCount("Snatch") >= seen + 3; }));
  snatch(port)->stopSnatchSeries();
  EXPECT_EQ((std::vector<std::uint32_t>{16, 16}), RunInfoRecorder::codes());
}

TEST_F(SnapshotTest, SeriesWithoutARunInfoCallbackStillRunsAndLogs) {
  Port port(*module, 15);
  startFile(port);
  ASSERT_EQ(0u, snatch(port)->startSnatchSeries(dir + "quiet/p.jpg", QV_PICTURE_JPEG, 1, 2));
  const std::string finish =
      tag("CTimerSnatchObject::handle_timeout", 15) + "finish series snatch.";
  // With no callback registered there is no notification to wait for, so the log line marks the
  // end of the series.
  ASSERT_TRUE(eventually([&] { return !log.withMessage(finish).empty(); }));
  EXPECT_EQ(2u, newSnatches().size());
  EXPECT_TRUE(RunInfoRecorder::all().empty());
  snatch(port)->stopSnatchSeries();
}

// --- deleting a port while its series takes pictures ---

// The teardown ends the series before anything else: no picture is taken
// of a library port that is being stopped or is freed.
TEST_F(SnapshotTest, DeletingAPortEndsItsSeriesBeforeItsLibraryPort) {
  Watchdog watchdog(std::chrono::seconds(20), "deleting a port during its series");
  Port port(*module, 16);
  startFile(port);
  ASSERT_EQ(0u, snatch(port)->startSnatchSeries(dir + "gone/p.jpg", QV_PICTURE_JPEG, 1, 0));
  ASSERT_TRUE(eventually([] { return scripted().callCount("Snatch") >= 3; }));
  // Stretches the library's Stop so that a series still alive at that point would have time to
  // take a picture after it.
  scripted().setDelayMs("Stop", 50);
  EXPECT_EQ(0, port.release());
  const Lines calls = newCalls();
  // Library ports are numbered apart from adapter ports: the adapter is 16, but its library port
  // is 0, as in the Snatch calls.
  const auto stop = std::find(calls.begin(), calls.end(), "Stop(0)");
  ASSERT_NE(calls.end(), stop) << join(calls);
  for (auto it = stop; it != calls.end(); ++it) {
    EXPECT_NE(0u, it->rfind("Snatch(", 0)) << "a picture after Stop: " << join(calls);
  }
  const Lines lines = log.messages();
  const auto end = std::find(lines.begin(), lines.end(),
                             tag("CTimerSnatchObject::close", 16) + "proc media data timer end.");
  const auto stopBegin = std::find(
      lines.begin(), lines.end(), tag("COrvaFilter::~COrvaFilter", 16) + "ORVA_FILTER_Stop begin.");
  ASSERT_NE(lines.end(), end) << join(lines);
  // The series must be closed before the filter's destructor begins to stop the library port; the
  // positions in the log show that order.
  EXPECT_LT(end - lines.begin(), stopBegin - lines.begin()) << join(lines);
}

TEST_F(SnapshotTest, DeletingAPortDuringASlowPictureNeitherDeadlocksNorTouchesFreedMemory) {
  Watchdog watchdog(std::chrono::seconds(20), "20 rounds of deleting a port during a slow picture");
  for (std::uint32_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Clears the delay left by the previous round, so that only the series pictures of this round
    // are slow.
    scripted().setDelayMs("Snatch", 0);
    auto port = std::make_unique<Port>(*module, 100 + round);
    startFile(*port);
    watchRunInfo(*port);
    scripted().setDelayMs("Snatch", 50);
    const std::size_t before = scripted().callCount("Snatch");
    ASSERT_EQ(0u, snatch(*port)->startSnatchSeries(dir + "race/p.jpg", QV_PICTURE_JPEG, 1, 0));
    // A picture has begun: the library journals a call before its delay.
    ASSERT_TRUE(eventually([&] { return scripted().callCount("Snatch") > before; }));
    // Vary where in the 50 ms picture the delete lands.
    std::this_thread::sleep_for(std::chrono::milliseconds((round % 4) * 15));
    // The pause before this is 0, 15, 30 or 45 ms, so the delete lands at different points of the
    // 50 ms picture. By the time release returns, the series must have been closed exactly once.
    EXPECT_EQ(0, port->release());
    const std::string end =
        tag("CTimerSnatchObject::close", 100 + round) + "proc media data timer end.";
    EXPECT_EQ(1u, log.withMessage(end).size());
  }
}

// The host deletes a port on one thread while a slow series picture runs,
// and creates the same port number again on another as soon as the old
// adapter is out of the registry: the old series takes no picture of the
// new adapter, and nothing waits forever.
TEST_F(SnapshotTest, SeriesOfADeletedPortNeverReachesTheNextAdapterOfItsNumber) {
  Watchdog watchdog(std::chrono::seconds(60), "re-creating a port during its teardown");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // The library hands out port numbers in order from 0, so the number of GetPort calls so far is
    // the next port's number. The first round uses 0 for the old adapter and 1 for the new one,
    // the second round 2 and 3.
    const std::string oldPort = std::to_string(scripted().callCount("GetPort"));
    const std::string newPort = std::to_string(scripted().callCount("GetPort") + 1);
    auto old = std::make_unique<Port>(*module, 42);
    startFile(*old);
    scripted().setDelayMs("Snatch", 20);
    scripted().setDelayMs("Stop", 30);
    const std::size_t before = scripted().callCount("Snatch");
    ASSERT_EQ(0u, snatch(*old)->startSnatchSeries(dir + "race/p.jpg", QV_PICTURE_JPEG, 1, 0));
    ASSERT_TRUE(eventually([&] { return scripted().callCount("Snatch") > before; }));
    // Pauses of 0, 7 or 14 ms all fall inside the 20 ms picture.
    std::this_thread::sleep_for(std::chrono::milliseconds((round % 3) * 7));

    std::thread deleter([&] { EXPECT_EQ(0, old->release()); });
    // The old adapter leaves the registry before its teardown is over, so the new one is created
    // while the deleter thread may still be waiting for a picture or the slow Stop.
    ASSERT_TRUE(eventually([&] { return module->getMediaOperateInstance(42) == nullptr; }));
    Port fresh(*module, 42);
    fresh.source->setLocalAddr("/media/clip.mp4", 0);
    EXPECT_EQ(14316u, fresh.source->readDataPacket(0));
    // The journal is read only after the join, so it holds the old port's Stop and anything the
    // old series did up to its end.
    deleter.join();
    scripted().setDelayMs("Snatch", 0);
    scripted().setDelayMs("Stop", 0);

    const Lines calls = newCalls();
    bool stopped = false;
    for (const std::string& call : calls) {
      if (call == "Stop(" + oldPort + ")") stopped = true;
      // The new adapter is never asked for a picture, so a Snatch on its port could only come from
      // the old series. The comma keeps port 1 from matching 12.
      EXPECT_NE(0u, call.rfind("Snatch(" + newPort + ",", 0)) << "the new adapter's picture";
      if (stopped) {
        EXPECT_NE(0u, call.rfind("Snatch(" + oldPort + ",", 0)) << "a picture after Stop";
      }
    }
    // Without a Stop in the journal, the check for later pictures would never have run and would
    // have passed for nothing.
    EXPECT_TRUE(stopped) << join(calls);
    EXPECT_EQ(0, fresh.release());
  }
}

}  // namespace
}  // namespace qvtest
