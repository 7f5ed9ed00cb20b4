// A host process that ends while ports of the reference library play: one
// case per process (the argument), each passing with exit status 0 and no
// sanitizer report.
//   return-from-main  returns from main with every port still playing
//   exit              calls exit() with every port still playing
//   cleanup-at-exit   Cleanup only from an exit handler that runs after the
//                     library's own static destructors (it was registered
//                     before the library was opened)
//   teardown-at-exit  the same, with a filter's teardown first: Stop,
//                     Close*, FreePort of each port, then Cleanup
// The ports: a file playing into a window with sound on and a frame
// callback, and a stream playing at normal speed, far behind its input,
// with a record running into an MP4. In the two exit-handler cases the
// record must be complete (every frame handed in) once the handler ran.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "reference_tests_common.h"

// The X server and the window live until the process is gone (a server
// killed under a playing port is another test's business); outside the
// anonymous namespace, so the pointers keep them reachable for LeakSanitizer.
reftest::XServer* g_exit_test_server = nullptr;
reftest::TestWindow* g_exit_test_window = nullptr;

namespace {

using namespace reftest;

// What the exit handler reads: plain storage, never destroyed.
std::atomic<int> g_frames{0};
std::int32_t g_file_port = -1;
std::int32_t g_stream_port = -1;
char g_dir[64] = "";
char g_record[128] = "";
bool g_teardown = false;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ref_exit_test: %s\n", what);
  std::fflush(stderr);
  _exit(1);
}

void ORVA_CALL CountFrame(std::uint32_t, const tagOrvaVideoFrame*, QvUserValue, std::uint32_t) {
  g_frames.fetch_add(1);
}

// Runs after the library's static destructors: the library must still work.
void AtExit() {
  if (g_teardown) {
    for (std::int32_t port : {g_file_port, g_stream_port}) {
      if (!L().ORVA_FILTER_Stop(port)) Fail("Stop at exit failed");
    }
    if (!L().ORVA_FILTER_CloseFile(g_file_port)) Fail("CloseFile at exit failed");
    if (!L().ORVA_FILTER_CloseStream(g_stream_port)) Fail("CloseStream at exit failed");
    for (std::int32_t port : {g_file_port, g_stream_port}) {
      if (!L().ORVA_FILTER_FreePort(port)) Fail("FreePort at exit failed");
    }
  }
  if (!L().ORVA_FILTER_Cleanup()) Fail("Cleanup at exit failed");
  int width = 0, height = 0;
  if (!ProbeSize(g_record, &width, &height)) Fail("the record does not play");
  const int frames = CountFrames(g_record);
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
  if (frames != kClipFrames) {
    std::fprintf(stderr, "ref_exit_test: the record holds %d of %d frames\n", frames, kClipFrames);
    _exit(1);
  }
  std::printf("ref_exit_test: the record completed at exit holds every frame\n");
}

void StartPorts() {
  g_exit_test_server = new XServer();
  g_exit_test_window = new TestWindow(320, 180);
  if (!L().ORVA_FILTER_Init()) Fail("Init");
  g_file_port = L().ORVA_FILTER_GetPort();
  g_stream_port = L().ORVA_FILTER_GetPort();
  if (g_file_port < 0 || g_stream_port < 0) Fail("GetPort");

  if (!L().ORVA_FILTER_OpenFile(g_file_port, ClipPath(Clip::kMp4).c_str()) ||
      !L().ORVA_FILTER_SetDecVideoCallBack(g_file_port, CountFrame, 0) ||
      !L().ORVA_FILTER_Play(g_file_port, g_exit_test_window->id()) ||
      !L().ORVA_FILTER_PlaySound(g_file_port)) {
    Fail("file play did not start");
  }

  std::snprintf(g_dir, sizeof(g_dir), "/tmp/orva_exit_XXXXXX");
  if (mkdtemp(g_dir) == nullptr) Fail("mkdtemp");
  std::snprintf(g_record, sizeof(g_record), "%s/record.mp4", g_dir);
  const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kTs));
  if (!L().ORVA_FILTER_OpenStream(g_stream_port) || !L().ORVA_FILTER_Play(g_stream_port, 0) ||
      !L().ORVA_FILTER_StartRecord(g_stream_port, g_record)) {
    Fail("stream play did not start");
  }
  for (std::size_t at = 0; at < data.size(); at += 1316) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1316, data.size() - at));
    if (!L().ORVA_FILTER_InputData(g_stream_port, data.data() + at, n)) Fail("InputData");
  }
  if (!WaitFor(
          [] { return g_frames.load() >= 5 && L().ORVA_FILTER_GetPlayTime(g_stream_port) > 0; },
          std::chrono::seconds(30))) {
    Fail("the ports do not play");
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool at_exit = mode == "cleanup-at-exit" || mode == "teardown-at-exit";
  if (!at_exit && mode != "return-from-main" && mode != "exit") {
    std::fprintf(stderr,
                 "usage: ref_exit_test return-from-main|exit|cleanup-at-exit|teardown-at-exit\n");
    return 2;
  }
  g_teardown = mode == "teardown-at-exit";
  // Registered before the library is opened, so it runs after the
  // library's static destructors, as a filter's teardown at exit does.
  if (at_exit) std::atexit(AtExit);
  ClipPath(Clip::kMp4);
  ClipPath(Clip::kTs);
  StartPorts();
  std::printf("ref_exit_test: %s with both ports playing\n", mode.c_str());
  std::fflush(stdout);
  if (!at_exit) {
    // The record goes unfinished with the process; only its file goes now.
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
  }
  if (mode == "exit") std::exit(0);
  return 0;
}
