// The library's log: quiet by default, FFmpeg's messages to the place the
// environment names and rate-limited there, FFmpeg's process-wide callback
// taken back at the last Cleanup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <sstream>

#include "reference_tests_common.h"
#include "ts_damage.h"

extern "C" {
#include <libavutil/log.h>
}

namespace reftest {
namespace {

// Lines of `text` that begin with `prefix`.
int LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.rfind(prefix, 0) == 0;
  return count;
}

std::string ReadText(const std::string& path) {
  const std::vector<std::uint8_t> data = ReadFile(path);
  return std::string(data.begin(), data.end());
}

// Everything this process writes on stderr while `run` runs.
std::string CaptureStderr(const TempDir& dir, const std::function<void()>& run) {
  const std::string path = dir.File("stderr.txt");
  std::fflush(stderr);
  const int saved = dup(2);
  const int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(file, 2);
  close(file);
  run();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return ReadText(path);
}

// A stream with 5% of its packets gone, played to its end at 16 times:
// FFmpeg's decoder has plenty to say about it.
void PlayDamaged() {
  const Damaged damaged = RemoveAtRandom(ReadFile(ClipPath(Clip::kTs)), 0.05, 21);
  ASSERT_TRUE(L().ORVA_FILTER_Init());
  const std::int32_t port = L().ORVA_FILTER_GetPort();
  ASSERT_TRUE(L().ORVA_FILTER_OpenStream(port));
  ASSERT_TRUE(L().ORVA_FILTER_Play(port, 0));
  for (int step = 0; step < 4; ++step) ASSERT_TRUE(L().ORVA_FILTER_FastPlay(port));
  for (std::size_t at = 0; at < damaged.data.size(); at += 1316) {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::size_t>(1316, damaged.data.size() - at));
    ASSERT_TRUE(L().ORVA_FILTER_InputData(port, damaged.data.data() + at, n));
  }
  ASSERT_TRUE(L().ORVA_FILTER_InputData(port, nullptr, 0));
  WaitFor([&] { return L().ORVA_FILTER_GetPlayTime(port) >= 9000; }, std::chrono::seconds(20));
  ASSERT_TRUE(L().ORVA_FILTER_FreePort(port));
  ASSERT_TRUE(L().ORVA_FILTER_Cleanup());
}

struct Destination {
  const char* name;
  const char* log;  // ORVA_REFERENCE_LOG, null = unset
  bool to_stderr;   // the lines are on stderr
  bool to_file;     // the lines are in the file named by log
};

class LogDestinationTest : public ::testing::TestWithParam<Destination> {
 protected:
  void TearDown() override { unsetenv("ORVA_REFERENCE_LOG"); }
};

TEST_P(LogDestinationTest, FfmpegLinesGoWhereAskedAndNowhereElse) {
  TempDir dir;
  const Destination& d = GetParam();
  const std::string file = d.to_file ? dir.File(d.log) : "";
  if (d.log != nullptr) setenv("ORVA_REFERENCE_LOG", d.to_file ? file.c_str() : d.log, 1);
  const auto start = std::chrono::steady_clock::now();
  const std::string err = CaptureStderr(dir, [] { PlayDamaged(); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string written = d.to_file ? ReadText(file) : err;
  if (!d.to_stderr) {
    EXPECT_EQ(err, "") << "stderr must stay quiet";
  }
  if (d.to_stderr || d.to_file) {
    const int lines = LinesStartingWith(written, "ffmpeg: ");
    EXPECT_GT(lines, 0) << written;
    // The limit: a burst, then a few a second.
    EXPECT_LE(lines, ORVA_REF_LOG_BURST + ORVA_REF_LOG_PER_SECOND * (seconds + 1)) << written;
    EXPECT_GT(LinesStartingWith(written, "orva_reference: "), 0) << "nothing was left out?";
    std::printf("%s: %d lines in %.1f s\n", d.name, lines, seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Environment, LogDestinationTest,
                         ::testing::Values(Destination{"quiet", nullptr, false, false},
                                           Destination{"empty_is_quiet", "", false, false},
                                           Destination{"stderr", "stderr", true, false},
                                           Destination{"file", "library.log", false, true}),
                         [](const ::testing::TestParamInfo<Destination>& info) {
                           return info.param.name;
                         });

int g_host_lines = 0;
void HostCallback(void*, int, const char*, va_list) { ++g_host_lines; }

TEST(LogCallbackTest, TheLastCleanupTakesTheLibrarysCallbackOut) {
  TempDir dir;
  const std::string file = dir.File("library.log");
  setenv("ORVA_REFERENCE_LOG", file.c_str(), 1);
  ASSERT_TRUE(L().ORVA_FILTER_Init());
  ASSERT_TRUE(L().ORVA_FILTER_Init());
  av_log(nullptr, AV_LOG_ERROR, "while initialised\n");
  ASSERT_TRUE(L().ORVA_FILTER_Cleanup());
  av_log(nullptr, AV_LOG_ERROR, "still initialised once\n");
  ASSERT_TRUE(L().ORVA_FILTER_Cleanup());
  // FFmpeg's default is back: this goes to stderr, not to the library.
  const std::string err =
      CaptureStderr(dir, [] { av_log(nullptr, AV_LOG_ERROR, "after the last cleanup\n"); });
  unsetenv("ORVA_REFERENCE_LOG");
  const std::string logged = ReadText(file);
  EXPECT_EQ(LinesStartingWith(logged, "ffmpeg: while initialised"), 1) << logged;
  EXPECT_EQ(LinesStartingWith(logged, "ffmpeg: still initialised once"), 1) << logged;
  EXPECT_EQ(logged.find("after the last cleanup"), std::string::npos) << logged;
  EXPECT_NE(err.find("after the last cleanup"), std::string::npos) << err;
}

TEST(LogCallbackTest, ACallbackInstalledAfterInitIsLeftInPlace) {
  ASSERT_TRUE(L().ORVA_FILTER_Init());
  av_log_set_callback(HostCallback);
  ASSERT_TRUE(L().ORVA_FILTER_Cleanup());
  g_host_lines = 0;
  av_log(nullptr, AV_LOG_ERROR, "the host's own\n");
  av_log_set_callback(av_log_default_callback);
  EXPECT_EQ(g_host_lines, 1);
}

}  // namespace
}  // namespace reftest
