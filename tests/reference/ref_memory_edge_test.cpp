// Ports at the memory edge. A child process under an address-space limit
// (setrlimit(RLIMIT_AS), a fixed headroom above what the loaded library
// takes) opens stream ports one after another, as a host brings up its
// cameras (each pushed a short 720p clip, the next once it shows
// pictures), until ports are refused. The process never aborts; each port
// either shows every frame of its clip or is refused with
// ORVA_REF_ERR_NO_MEMORY: by GetPort, OpenStream or Play, or by its play
// stopping once its first picture needs memory (its GetLostPacketRate
// then fails with the code). A port freed afterwards lets a new one play.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orva_reference.h"
#include "reference_tests_common.h"

namespace reftest {
namespace {

constexpr int kMaxPorts = 40;
constexpr int kStartedFrames = 5;  // a port shows this many before the next starts
constexpr std::size_t kChunk = 188 * 7;

const std::string& EdgeClip() {
  static const std::string path =
      MakeClip("edge_720p.ts",
               "-f lavfi -i testsrc2=size=1280x720:rate=25 -t 2 -c:v libx264 -preset ultrafast "
               "-pix_fmt yuv420p -g 25 -bf 0 -refs 1 -f mpegts");
  return path;
}

std::size_t VmSizeBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

void ORVA_CALL CountFrame(std::uint32_t, const tagOrvaVideoFrame*, QvUserValue user,
                          std::uint32_t) {
  reinterpret_cast<std::atomic<int>*>(user)->fetch_add(1);
}

// One port of the child's wall: how it ended.
struct EdgePort {
  std::int32_t port = -1;
  std::atomic<int> frames{0};
  std::string refused;  // the step that was refused, empty while it plays
  std::int32_t code = ORVA_REF_OK;
  bool open = false;  // got from GetPort and not freed yet

  void Free() {
    if (open) L().ORVA_FILTER_FreePort(port);
    open = false;
  }
};

// Opens a port, starts its play and pushes the clip; false (with the step
// and code in `p`) when one of the calls is refused.
bool StartPort(EdgePort& p, const std::vector<std::uint8_t>& clip) {
  auto refuse = [&p](const char* step) {
    p.refused = step;
    p.code = L().ORVA_FILTER_GetLastErr();
    return false;
  };
  p.port = L().ORVA_FILTER_GetPort();
  if (p.port < 0) return refuse("GetPort");
  p.open = true;
  if (!L().ORVA_FILTER_OpenStream(p.port)) return refuse("OpenStream");
  if (!L().ORVA_FILTER_SetDecVideoCallBack(p.port, &CountFrame,
                                           reinterpret_cast<QvUserValue>(&p.frames))) {
    return refuse("SetDecVideoCallBack");
  }
  if (!L().ORVA_FILTER_Play(p.port, 0)) return refuse("Play");
  for (std::size_t at = 0; at < clip.size(); at += kChunk) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min(kChunk, clip.size() - at));
    if (!L().ORVA_FILTER_InputData(p.port, clip.data() + at, n)) return refuse("InputData");
  }
  L().ORVA_FILTER_InputData(p.port, nullptr, 0);  // the end of the stream
  return true;
}

// Waits until the port showed `frames` frames or its play stopped; the
// stop's code lands in `p`.
void AwaitPort(EdgePort& p, int frames) {
  WaitFor(
      [&] {
        std::uint32_t lost = 0, total = 0;
        if (!L().ORVA_FILTER_GetLostPacketRate(p.port, &lost, &total)) {
          p.refused = "play";
          p.code = L().ORVA_FILTER_GetLastErr();
          return true;
        }
        return p.frames.load() >= frames;
      },
      std::chrono::seconds(20));
}

std::string Describe(const EdgePort& p) {
  std::ostringstream line;
  line << "port " << p.port << " frames " << p.frames.load();
  if (!p.refused.empty()) line << " refused " << p.refused << " code " << p.code;
  return line.str();
}

// The child: every line it writes to `out` is one port's end, then
// "after-free" and the new port's; exits 0 unless the library failed to
// load or start.
[[noreturn]] void RunChild(int out, std::size_t headroom, int frames) {
  // One malloc arena and large blocks always mapped on their own: the
  // address space in use follows what is held, and what is freed is
  // returned (the defaults reserve 64 MiB per arena).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const std::vector<std::uint8_t> clip = ReadFile(EdgeClip());
  if (!L().ORVA_FILTER_Init()) _exit(3);
  const rlimit limit{VmSizeBytes() + headroom, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);

  std::vector<EdgePort> ports(kMaxPorts);
  int refused_in_a_row = 0;
  std::size_t opened = 0;
  for (; opened < ports.size() && refused_in_a_row < 3; ++opened) {
    EdgePort& p = ports[opened];
    if (StartPort(p, clip)) {
      refused_in_a_row = 0;
      AwaitPort(p, kStartedFrames);
    } else {
      ++refused_in_a_row;
      p.Free();
    }
  }
  std::string report;
  for (std::size_t i = 0; i < opened; ++i) {
    if (ports[i].refused.empty()) AwaitPort(ports[i], frames);
    report += Describe(ports[i]) + "\n";
  }
  // Freeing a port that played makes room for a new one.
  // The host closes the ports that failed, and two that played: that
  // makes room for a new one (a port starts only while some memory stays
  // free beside it, so one alike may not be enough).
  int freed = 0;
  for (std::size_t i = 0; i < opened; ++i) {
    const bool failed = !ports[i].refused.empty();
    if (failed || freed < 2) ports[i].Free();
    if (!failed) ++freed;
  }
  EdgePort fresh;
  if (StartPort(fresh, clip)) AwaitPort(fresh, frames);
  report += "after-free " + Describe(fresh) + "\n";
  if (write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(5);
  _exit(0);
}

struct EdgeCase {
  const char* name;
  std::size_t headroom_mib;
};

class MemoryEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(MemoryEdgeTest, EveryPortPlaysAllItsFramesOrIsRefusedForMemory) {
  const int frames = CountFrames(EdgeClip());
  ASSERT_GT(frames, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    RunChild(pipe_fds[1], GetParam().headroom_mib << 20, frames);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")\n"
                                 << report;
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;

  int played = 0, refused = 0;
  std::istringstream lines(report);
  std::string line;
  bool after_free_played = false;
  while (std::getline(lines, line)) {
    const bool after_free = line.rfind("after-free ", 0) == 0;
    const bool was_refused = line.find(" refused ") != std::string::npos;
    if (was_refused) {
      ++refused;
      EXPECT_NE(line.find(" code " + std::to_string(ORVA_REF_ERR_NO_MEMORY)), std::string::npos)
          << "refused for another reason: " << line;
    } else {
      ++played;
      EXPECT_NE(line.find(" frames " + std::to_string(frames)), std::string::npos)
          << "a port that plays shows every frame: " << line;
    }
    if (after_free) after_free_played = !was_refused;
  }
  EXPECT_GE(played, 2) << "the limit leaves room for ports\n" << report;
  EXPECT_GE(refused, 1) << "the limit refuses some ports\n" << report;
  EXPECT_TRUE(after_free_played) << "a freed port makes room for a new one\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Headroom, MemoryEdgeTest,
                         ::testing::Values(EdgeCase{"few_ports", 64}, EdgeCase{"more_ports", 128},
                                           EdgeCase{"many_ports", 192}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reftest
