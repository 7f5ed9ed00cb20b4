// qv_common: the logger (sink and log file), directory creation and the two
// ready-made actions.
#include "host/qv_common.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hl_util.h"
#include "host/qv_common_testing.h"

namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ logging

struct Captured {
  // Guards records, because the concurrency test logs from eight threads at once.
  std::mutex mutex;
  std::vector<QvLogRecord> records;
};

void capture(const QvLogRecord& record, void* context) {
  // The context is the address of the fixture's Captured, as handed to qvSetLogSink in SetUp.
  auto* c = static_cast<Captured*>(context);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->records.push_back(record);
}

// Runs each test with a capturing sink installed and a scratch directory for log files. TearDown
// takes the sink away before it logs the closing record, so that record is not captured and no
// pointer to m_captured outlives the fixture.
class WriteLog : public ::testing::Test {
 protected:
  void SetUp() override { qvSetLogSink(capture, &m_captured); }
  void TearDown() override {
    qvSetLogSink(nullptr, nullptr);
    // Without the variable the next record closes the file, so that the
    // scratch directory can go (Windows keeps open files).
    hlUnsetEnv("QV_LOG_FILE");
    CQVWriteLog::writeLog(QV_LOG_PROGRESS, 0, 0x6000002, "f", 1, "closing");
  }

  std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(hlReadFile(path));
    // getline drops the line end, so the newline after the last record does not yield an extra
    // empty line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Captured m_captured;
  HlTempDir m_dir;
};

TEST_F(WriteLog, SinkReceivesEveryFieldWithTheFormattedMessage) {
  CQVWriteLog::writeLog(QV_LOG_ERROR, 14613, 0x6000002, "qv_orva_filter", 123,
                        "[%s] %s init output source data failed.",
                        "COrvaFilter::setOutputSourceMedia", "[PortID: 7]");
  ASSERT_EQ(m_captured.records.size(), 1u);
  const QvLogRecord& r = m_captured.records[0];
  // The literal pins the number behind the level, since the log file prints it as well: 2 for
  // progress, 4 for error, 5 for mode.
  EXPECT_EQ(r.level, 4);
  EXPECT_EQ(r.code, 14613u);
  EXPECT_EQ(r.module, 0x6000002u);
  EXPECT_EQ(r.file, "qv_orva_filter");
  EXPECT_EQ(r.line, 123u);
  EXPECT_EQ(r.message,
            "[COrvaFilter::setOutputSourceMedia] [PortID: 7] init output source data failed.");
}

TEST_F(WriteLog, ArgumentsAreNeverInterpretedAsFormats) {
  // If the finished message were used as a format a second time, these specifiers would read
  // arguments that do not exist and "%%" would shrink to "%". The text must come out unchanged.
  const std::string nasty = "%n%s%x%%";
  const std::string longText(5000, 'y');  // beyond any first-pass buffer
  CQVWriteLog::writeLog(QV_LOG_WARNING, 0, 0x6000002, "f", 1, "[%s] %s|%ld", nasty.c_str(),
                        longText.c_str(), -5L);
  ASSERT_EQ(m_captured.records.size(), 1u);
  EXPECT_EQ(m_captured.records[0].message, "[" + nasty + "] " + longText + "|-5");
}

TEST_F(WriteLog, RemovedSinkGetsNothing) {
  qvSetLogSink(nullptr, nullptr);
  CQVWriteLog::writeLog(QV_LOG_PROGRESS, 0, 0x6000002, "f", 1, "x");
  EXPECT_TRUE(m_captured.records.empty());
}

TEST_F(WriteLog, LogFileGetsOneExactTabSeparatedLinePerRecord) {
  const std::string path = m_dir / "qv.log";
  hlWriteFile(path, "earlier\n");  // appended to, not replaced
  hlSetEnv("QV_LOG_FILE", path);
  CQVWriteLog::writeLog(QV_LOG_PROGRESS, 0, 0x6000002, "qv_orva_interface", 88, "[%s] begin",
                        "COrvaInterfaceMgr::getOrvaInterface");
  // The code is the largest 32-bit value and must print unsigned, not as -1. The "%n" inside the
  // argument must reach the file as plain text.
  CQVWriteLog::writeLog(QV_LOG_ERROR, 4294967295UL, 0x6000002, "common_proc_media", 9, "%s",
                        "a%nb");
  // Read while the logger still holds the file: each line is flushed.
  EXPECT_EQ(hlReadFile(path),
            "earlier\n"
            "2\t0\t0x6000002\tqv_orva_interface\t88\t[COrvaInterfaceMgr::getOrvaInterface] "
            "begin\n"
            "4\t4294967295\t0x6000002\tcommon_proc_media\t9\ta%nb\n");

  // Pointing the variable elsewhere moves the next records there.
  const std::string second = m_dir / "second.log";
  // Setting the variable is enough to switch files: the logger has to notice the new value at the
  // next record, without a call to reopen.
  hlSetEnv("QV_LOG_FILE", second);
  CQVWriteLog::writeLog(QV_LOG_MODE, 14607, 0xABCDEF, "qv_orva_filter", 1, "m");
  EXPECT_EQ(hlReadFile(second), "5\t14607\t0xABCDEF\tqv_orva_filter\t1\tm\n");
  // The three lines are "earlier" and the two records from before the switch, so the third record
  // did not go to the old file too.
  EXPECT_EQ(fileLines(path).size(), 3u);
}

// Eight threads write 150 records each, 1200 in all, to one file and one sink. Each record carries
// its thread and line number twice, once in the code and line fields and once in the message, so a
// line mixed from two records shows up as a mismatch.
TEST_F(WriteLog, ConcurrentWritersKeepEveryLineWhole) {
  const std::string path = m_dir / "concurrent.log";
  hlSetEnv("QV_LOG_FILE", path);
  const int kThreads = 8, kLines = 150;
  const std::string payload(700, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        CQVWriteLog::writeLog(QV_LOG_PROGRESS, static_cast<unsigned long>(t), 0x6000002,
                              "qv_orva_filter", static_cast<unsigned long>(i), "t%d i%d %s", t, i,
                              payload.c_str());
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  const std::vector<std::string> lines = fileLines(path);
  // With the right total, all pairs in range and no pair seen twice, the loop below proves that no
  // record is missing.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    int t = -1, i = -1, t2 = -1, i2 = -1;
    char rest[1024] = {0};
    // The width of 1000 leaves room for the 700-character payload and keeps sscanf inside rest,
    // terminator included.
    ASSERT_EQ(std::sscanf(line.c_str(), "2\t%d\t0x6000002\tqv_orva_filter\t%d\tt%d i%d %1000s", &t,
                          &i, &t2, &i2, rest),
              5)
        << line;
    // This has to stay a fatal assertion ahead of the lookups in seen: t and i come from file text
    // and are used as indexes right after it.
    ASSERT_TRUE(t == t2 && i == i2 && t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    EXPECT_EQ(rest, payload);
    EXPECT_FALSE(seen[t][i]) << "duplicate " << line.substr(0, 40);
    seen[t][i] = true;
  }
  // The sink must have received as many records as the file, so having a log file does not replace
  // the sink.
  EXPECT_EQ(m_captured.records.size(), static_cast<std::size_t>(kThreads * kLines));
}

// -------------------------------------------------------------- createDir

bool isDir(const std::string& p) { return fs::is_directory(p); }

// The system's code where the platform has a fixed one; 0 means any
// non-zero code.
#if defined(_WIN32)
#define HL_POSIX_CODE(code) 0UL
#else
#define HL_POSIX_CODE(code) static_cast<unsigned long>(code)
#endif

TEST(CreateDir, MakesWholeChainsWithEitherSeparator) {
  HlTempDir dir;
  hlWriteFile(dir / "file", "x");
  struct Case {
    std::string path;
    std::string made;  // directory that must exist afterwards
  } cases[] = {
      {dir / "a\\b/c", dir / "a/b/c"},   {dir / "x\\y\\z\\", dir / "x/y/z"},
      {dir / "d//e///f", dir / "d/e/f"}, {dir / "a/b", dir / "a/b"},  // exists already
      {dir.path(), dir.path()},
  };
  // The order of the cases matters: the fourth asks for a/b, which the first has already made on
  // its way to a/b/c. An existing directory counts as success, also for the scratch directory
  // itself.
  for (const Case& c : cases) {
    EXPECT_EQ(CQVSystem::createDir(c.path.c_str()), 0u) << c.path;
    EXPECT_TRUE(isDir(c.made)) << c.made;
  }
}

// A path that runs through or ends at a regular file must fail, with ENOTDIR where the platform
// has that code. An empty path gives ENOENT on both platforms.
TEST(CreateDir, FailsWithTheSystemCode) {
  HlTempDir dir;
  hlWriteFile(dir / "file", "x");
  struct Case {
    const char* name;
    std::string path;
    unsigned long expected;  // 0: any non-zero code
  } cases[] = {
    {"empty", "", ENOENT},
    {"under a regular file", dir / "file/sub", HL_POSIX_CODE(ENOTDIR)},
    {"under a regular file, backslash", dir / "file\\sub\\deeper", HL_POSIX_CODE(ENOTDIR)},
    {"is a regular file", dir / "file", HL_POSIX_CODE(ENOTDIR)},
#if !defined(_WIN32)
    // Refused to root as well: /proc takes no new entries and a process
    // directory is not writable.
    {"not creatable", "/proc/hl_no_such_entry/x", 0},
    {"exists, not writable", "/proc/self", 0},
#endif
  };
  for (const Case& c : cases) {
    unsigned long r = CQVSystem::createDir(c.path.c_str());
    if (c.expected != 0) {
      EXPECT_EQ(r, c.expected) << c.name;
    } else {
      EXPECT_NE(r, 0u) << c.name;
    }
  }
  // A null path is reported like an empty one.
  EXPECT_EQ(CQVSystem::createDir(nullptr), static_cast<unsigned long>(ENOENT));
  EXPECT_FALSE(fs::exists(dir / "file/sub"));
}

// --------------------------------------------------------- snatch action

struct SnatchCall {
  unsigned long channel;
  tagPictureFormat format;
  std::string path;
};
// The callback signature has no context argument, so the recorded calls and the result to return
// are globals. SetUp resets both before each test.
std::vector<SnatchCall> g_snatchCalls;
unsigned long g_snatchResult = 0;

unsigned long recordSnatch(unsigned long channel, tagPictureFormat format,
                           const std::string& path) {
  // The call is recorded whatever the result, so failed attempts appear in the list as well.
  g_snatchCalls.push_back({channel, format, path});
  return g_snatchResult;
}

class SnatchAction : public ::testing::Test {
 protected:
  void SetUp() override {
    g_snatchCalls.clear();
    g_snatchResult = 0;
  }
  // Puts the free-space limit back to 1 MiB, since the setting is not tied to an action object and
  // would carry over into later tests.
  void TearDown() override { qvSetSnatchMinFreeBytes(1024ULL * 1024ULL); }
  HlTempDir m_dir;
};

// The first picture keeps the given name; later ones get "_2", "_3" before the extension. The
// extension starts at the last dot of the file name alone: "a.b.jpg" becomes "a.b_2.jpg", while
// "dir.v1/shot" has none and becomes "dir.v1/shot_2". Backslashes in the path stay as they are.
TEST_F(SnatchAction, NumbersThePicturesOfASeries) {
  const std::string d = m_dir.path();
  struct Case {
    std::string path;
    std::vector<std::string> expected;
  } cases[] = {
      {d + "/p.jpg", {d + "/p.jpg", d + "/p_2.jpg", d + "/p_3.jpg"}},
      {d + "\\pics\\q.bmp", {d + "\\pics\\q.bmp", d + "\\pics\\q_2.bmp", d + "\\pics\\q_3.bmp"}},
      {d + "/noext", {d + "/noext", d + "/noext_2", d + "/noext_3"}},
      {d + "/dir.v1/shot", {d + "/dir.v1/shot", d + "/dir.v1/shot_2", d + "/dir.v1/shot_3"}},
      {d + "/a.b.jpg", {d + "/a.b.jpg", d + "/a.b_2.jpg", d + "/a.b_3.jpg"}},
  };
  for (const Case& c : cases) {
    g_snatchCalls.clear();
    CDirectCatchSnatchAction action(9, c.path, QV_PICTURE_JPEG, recordSnatch);
    ASSERT_EQ(action.init(), 0u);
    // Asking for the next path does not use it up: the first action below still gets the
    // unnumbered name.
    EXPECT_EQ(action.nextPath(), c.expected[0]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(action.action(), 0u);
    ASSERT_EQ(g_snatchCalls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(g_snatchCalls[i].path, c.expected[i]);
      EXPECT_EQ(g_snatchCalls[i].channel, 9u);
      EXPECT_EQ(g_snatchCalls[i].format, QV_PICTURE_JPEG);
    }
  }
}

TEST_F(SnatchAction, FailedAttemptKeepsItsNumberForTheNext) {
  CDirectCatchSnatchAction action(1, m_dir / "p.jpg", QV_PICTURE_JPEG, recordSnatch);
  ASSERT_EQ(action.init(), 0u);
  // Only a result of 0 moves the number on. The first two attempts both use p.jpg, as the first
  // fails; the last three all use p_2.jpg, as two fail before the 0; p_3.jpg is then next.
  const unsigned long results[] = {14965, 0, 14965, 1, 0};
  for (unsigned long r : results) {
    g_snatchResult = r;
    action.action();
  }
  std::vector<std::string> paths;
  for (const SnatchCall& c : g_snatchCalls) paths.push_back(c.path);
  EXPECT_EQ(paths, std::vector<std::string>({m_dir / "p.jpg", m_dir / "p.jpg", m_dir / "p_2.jpg",
                                             m_dir / "p_2.jpg", m_dir / "p_2.jpg"}));
  EXPECT_EQ(action.nextPath(), m_dir / "p_3.jpg");
}

TEST_F(SnatchAction, InitRestartsNumberingAndCopiesCountAlone) {
  CDirectCatchSnatchAction action(1, m_dir / "p.bmp", QV_PICTURE_BMP, recordSnatch);
  EXPECT_EQ(action.getChannelID(), 1u);
  ASSERT_EQ(action.init(), 0u);
  action.action();
  // The copy is taken after one success and so continues at p_2. The second success of the
  // original moves the original to p_3 and leaves the copy where it was.
  CDirectCatchSnatchAction copy = action;
  action.action();
  EXPECT_EQ(copy.nextPath(), m_dir / "p_2.bmp");
  EXPECT_EQ(action.nextPath(), m_dir / "p_3.bmp");
  action.release();
  // A new init after release starts the series over, so the next picture has the unnumbered name
  // again.
  ASSERT_EQ(action.init(), 0u);
  EXPECT_EQ(action.nextPath(), m_dir / "p.bmp");
}

// The action turns 14965 into QV_SNATCH_RETRY and hands the other results tested here back
// unchanged.
TEST_F(SnatchAction, MapsTheCallbackResult) {
  struct Case {
    unsigned long callback;
    unsigned long expected;
  } cases[] = {{0, 0}, {14965, QV_SNATCH_RETRY}, {10421, 10421}, {1, 1}, {14500, 14500}};
  for (const Case& c : cases) {
    g_snatchResult = c.callback;
    CDirectCatchSnatchAction action(2, m_dir / "p.jpg", QV_PICTURE_JPEG, recordSnatch);
    ASSERT_EQ(action.init(), 0u);
    EXPECT_EQ(action.action(), c.expected) << c.callback;
  }
}

TEST_F(SnatchAction, IgnoredOutsideInitAndRelease) {
  CDirectCatchSnatchAction action(2, m_dir / "p.jpg", QV_PICTURE_JPEG, recordSnatch);
  EXPECT_EQ(action.action(), QV_SNATCH_IGNORE);
  ASSERT_EQ(action.init(), 0u);
  EXPECT_EQ(action.action(), 0u);
  action.release();
  EXPECT_EQ(action.action(), QV_SNATCH_IGNORE);
  // The single recorded call is the one between init and release; the two ignored actions never
  // reached the callback.
  EXPECT_EQ(g_snatchCalls.size(), 1u);

  CDirectCatchSnatchAction noCallback(2, m_dir / "p.jpg", QV_PICTURE_JPEG, nullptr);
  // Without a callback init fails, and the action then stays in its ignoring state instead of
  // calling through a null pointer.
  EXPECT_NE(noCallback.init(), 0u);
  EXPECT_EQ(noCallback.action(), QV_SNATCH_IGNORE);
}

TEST_F(SnatchAction, FullFileSystemRefusesWithoutCallingBack) {
  // The picture directory does not exist yet: its nearest existing parent
  // is what counts.
  const std::string path = m_dir / "not/yet/made/p.jpg";
  struct Case {
    unsigned long long minFree;
    unsigned long expected;
    std::size_t calls;
  } cases[] = {{ULLONG_MAX, QV_SNATCH_NO_CAPACITY, 0}, {0, 0, 1}};
  // No file system has ULLONG_MAX bytes free, so the first limit simulates a full disk; a limit of
  // 0 lets the picture through.
  for (const Case& c : cases) {
    g_snatchCalls.clear();
    qvSetSnatchMinFreeBytes(c.minFree);
    CDirectCatchSnatchAction action(3, path, QV_PICTURE_JPEG, recordSnatch);
    // Init succeeds even under the impossible limit, because free space is checked when the action
    // runs.
    ASSERT_EQ(action.init(), 0u);
    EXPECT_EQ(action.action(), c.expected) << c.minFree;
    EXPECT_EQ(g_snatchCalls.size(), c.calls) << c.minFree;
    // A refusal for lack of space keeps the number, like a failed callback: the path stays p.jpg.
    // After the successful call it is p_2.jpg.
    EXPECT_EQ(action.nextPath(), c.calls == 0 ? path : m_dir / "not/yet/made/p_2.jpg");
  }
}

// --------------------------------------------------------- output action

struct OutputCall {
  std::uint32_t channel;
  std::string data;
  std::uint32_t length;
  std::uint32_t format;
  std::int32_t value;
  std::int32_t sequence;
};
std::vector<OutputCall> g_outputCalls;

void recordOutput(std::uint32_t channel, const unsigned char* data, std::uint32_t length,
                  std::uint32_t format, std::int32_t value, std::int32_t sequence) {
  // The bytes are copied by length, so zero bytes inside a packet are kept and the record does not
  // depend on the packet's memory.
  g_outputCalls.push_back({channel, std::string(reinterpret_cast<const char*>(data), length),
                           length, format, value, sequence});
}

class OutputAction : public ::testing::Test {
 protected:
  void SetUp() override { g_outputCalls.clear(); }
  // The forced init result also affects actions that were constructed before it was set, so it
  // must be back at 0 before the next test.
  void TearDown() override { qvSetOutputActionInitResult(0); }
};

// Sequence numbers start at 0 and rise by one per packet, so the three packets get 0, 1 and 2. The
// value -77 given to the constructor comes back with each call.
TEST_F(OutputAction, PassesEveryPacketWithItsSequence) {
  COutputSourceDataAction action(12, recordOutput, QV_MEDIA_DATA_RAW, "tagx", -77);
  ASSERT_EQ(action.init(), 0u);
  EXPECT_EQ(action.tag(), "tagx");
  // The explicit length of 4 is needed because the literal starts with a zero byte and would
  // otherwise make an empty string. The last packet really is empty: it must still be passed on
  // and take a sequence number.
  const std::string packets[] = {"abc", std::string("\0\1\2\3", 4), ""};
  for (const std::string& p : packets) {
    CPacketData packet(reinterpret_cast<const unsigned char*>(p.data()),
                       static_cast<std::uint32_t>(p.size()));
    EXPECT_EQ(action.action(packet), 0u);
  }
  ASSERT_EQ(g_outputCalls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_outputCalls[i].channel, 12u);
    EXPECT_EQ(g_outputCalls[i].data, packets[i]);
    EXPECT_EQ(g_outputCalls[i].length, packets[i].size());
    EXPECT_EQ(g_outputCalls[i].format, 0u);
    EXPECT_EQ(g_outputCalls[i].value, -77);
    EXPECT_EQ(g_outputCalls[i].sequence, i);
  }
  action.release();
}

// Init gives 0 with a callback and 2 without one. A result forced through
// qvSetOutputActionInitResult replaces the normal one, and setting it to 0 brings the normal
// success back on the same object.
TEST_F(OutputAction, InitResult) {
  COutputSourceDataAction action(1, recordOutput, QV_MEDIA_DATA_RAW, "t", 0);
  COutputSourceDataAction none(1, nullptr, QV_MEDIA_DATA_RAW, "t", 0);
  EXPECT_EQ(action.init(), 0u);
  EXPECT_EQ(none.init(), 2u);
  qvSetOutputActionInitResult(14613);
  EXPECT_EQ(action.init(), 14613u);
  qvSetOutputActionInitResult(0);
  EXPECT_EQ(action.init(), 0u);
}

}  // namespace
