// A host that ends the way a user ends it: ports left open (file play, a
// stream with a local record running, a snapshot series running), the
// module still loaded or already unloaded, and then a return from main or a
// call of exit(). One case per process; the case passes when the process
// ends with status 0 (a sanitizer's report makes it fail).
//
//   lifecycle_host LIBRARY WHAT END MODULE DIR
//     LIBRARY  scripted | reference
//     WHAT     file | record | series | all
//     END      return | exit
//     MODULE   loaded | unloaded
//     DIR      where pictures and the record (DIR/rec.<tag>) go
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_support.h"
#if defined(QV_HAVE_REFERENCE)
#include "lifecycle_media.h"
#endif

// Never released: the host leaves them to the module's end. Plain
// pointers without destructors and with external linkage, so they stay
// (and are kept by the compiler) for a leak checker to see after exit.
qvtest::PluginModule* g_module = nullptr;
qvtest::Port* g_ports[4] = {};

namespace {

struct Case {
  bool reference = false;
  bool file = false;
  bool record = false;
  bool series = false;
  bool callExit = false;
  bool unload = false;
  std::string dir;
};

std::atomic<int> g_frames{0};

void QV_STDCALL onFrame(std::uint32_t, const tagDecodeVideoFrame* frame, QvUserValue,
                        std::uint32_t) {
  if (frame != nullptr) g_frames.fetch_add(1);
}

bool waitFor(const std::atomic<int>& counter, int count, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (counter.load() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool fail(const char* what) {
  std::fprintf(stderr, "lifecycle_host: %s\n", what);
  return false;
}

qvtest::Port& openPort(const Case& c, std::uint32_t number) {
  const std::string tag = c.reference ? "reference" : "scripted";
  auto* port = new qvtest::Port(*g_module, number, tag);
  g_ports[number] = port;
#if defined(QV_HAVE_REFERENCE)
  if (c.reference)
    port->as<CISetTempletFilterInfo>()->setTempletFilterInfo(lifecycle::referenceTemplet());
#endif
  port->render->setPlayWnd(0, 0);
  return *port;
}

std::string clipPath(const Case& c) {
#if defined(QV_HAVE_REFERENCE)
  if (c.reference) return lifecycle::referenceClipMp4();
#endif
  (void)c;
  return "/media/clip.mp4";
}

bool startFile(const Case& c, qvtest::Port& port) {
  port.source->setLocalAddr(clipPath(c), 0);
  if (port.source->readDataPacket(0) != 14316) return fail("file play did not start");
  return true;
}

// Port 2: a stream whose local record runs until the process ends.
bool startRecord(const Case& c) {
  qvtest::Port& port = openPort(c, 2);
  std::vector<unsigned char> ts(188 * 7 * 200, 0);
  for (std::size_t at = 0; at < ts.size(); at += 188) ts[at] = 0x47;
#if defined(QV_HAVE_REFERENCE)
  if (c.reference) ts = lifecycle::referenceClipTs();
#endif
  std::string suffix;
  if (port.as<CILocalRecord>()->startLocalRecord(0, c.dir + "/rec", 0, 1, suffix) != 0) {
    return fail("startLocalRecord refused");
  }
  const std::size_t chunk = 188 * 7;
  for (std::size_t at = 0; at + chunk <= ts.size(); at += chunk) {
    std::int32_t out = 0;
    if (port.splitter->onceParse(CPacketData(ts.data() + at, chunk), &out, 0) != 14607) {
      return fail("a stream packet was refused");
    }
    // Frames can be asked for once the first packet has opened the port.
    if (at == 0) port.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(&onFrame, 1);
  }
  // The record holds what the port has read: with real media, let it
  // decode some frames first.
  if (c.reference && !waitFor(g_frames, 30, std::chrono::seconds(90))) {
    return fail("the stream decoded too few frames");
  }
  return true;
}

// Port 3: file play with a series that never ends by itself.
bool startSeries(const Case& c) {
  qvtest::Port& port = openPort(c, 3);
  if (!startFile(c, port)) return false;
  if (port.as<CISnatchPicture>()->startSnatchSeries(c.dir + "/series/s.jpg", QV_PICTURE_JPEG, 40,
                                                    0) != 0) {
    return fail("the series did not start");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return true;
}

bool run(const Case& c) {
#if defined(QV_HAVE_REFERENCE)
  if (c.reference) lifecycle::pinMediaLibraries();
#endif
  g_module = new qvtest::PluginModule();
  if (c.file && !startFile(c, openPort(c, 1))) return false;
  if (c.record && !startRecord(c)) return false;
  if (c.series && !startSeries(c)) return false;
  const bool unloaded = !c.unload || g_module->close();
#if defined(_WIN32)
  // A running series keeps the module loaded on Windows, until the end.
  if (!unloaded && c.series) return true;
#endif
  if (!unloaded) return fail("the module stayed loaded");
  return true;
}

bool parse(int argc, char** argv, Case& c) {
  if (argc != 6) return false;
  const std::string library = argv[1], what = argv[2], end = argv[3], module = argv[4];
  c.dir = argv[5];
  if (library != "scripted" && library != "reference") return false;
  c.reference = library == "reference";
#if !defined(QV_HAVE_REFERENCE)
  if (c.reference) return false;
#endif
  c.file = what == "file" || what == "all";
  c.record = what == "record" || what == "all";
  c.series = what == "series" || what == "all";
  if (!c.file && !c.record && !c.series) return false;
  if (end != "return" && end != "exit") return false;
  c.callExit = end == "exit";
  if (module != "loaded" && module != "unloaded") return false;
  c.unload = module == "unloaded";
  return true;
}

// exit() from below main, as a host's quit command does.
[[noreturn]] void quit(int status) { std::exit(status); }

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
  setenv("SDL_AUDIODRIVER", "dummy", 0);
#endif
  Case c;
  if (!parse(argc, argv, c)) {
    std::fprintf(stderr,
                 "usage: lifecycle_host scripted|reference file|record|series|all "
                 "return|exit loaded|unloaded DIR\n");
    return 2;
  }
  bool ok = false;
  try {
    ok = run(c);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lifecycle_host: %s\n", e.what());
  }
  if (c.callExit) quit(ok ? 0 : 1);
  return ok ? 0 : 1;
}
