// `qvplay wall N FILE...`: N ports playing at once, each into its own child
// window of one top window, each driven by a read thread of its own as a
// host drives its ports.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "commands.h"
#include "console.h"
#include "host_window.h"
#include "live_url.h"
#include "packet_source.h"
#include "port_runner.h"
#include "run_support.h"
#include "system.h"

namespace qvplay {

namespace {

constexpr const char kStoppedForMemory[] = "out of memory, the library stopped its play";

struct WallPort {
  std::unique_ptr<PortRunner> runner;
  std::thread thread;
  std::atomic<bool> done{false};
  std::string problem;    // set by the thread before `done`
  bool noMemory = false;  // ended for want of memory (set without allocating)
  Clock::time_point endedAt{};
  std::atomic<std::uint64_t> pushed{0};  // stream play: bytes pushed so far, for the progress line
};

// --status: a port's line, written by its own thread (which alone reads its
// input): frames, the longest time it went without a new one since its
// first, its lost-packet statistics and what its input received.
class WallStatus {
 public:
  explicit WallStatus(double seconds) : m_every(seconds) {}

  void poll(PortRunner& r, Clock::time_point begin, Clock::time_point now) {
    if (m_every <= 0.0 || !r.framesCounted()) return;
    const std::int64_t last = r.frames().lastNs.load(std::memory_order_relaxed);
    if (last >= 0) {
      const Clock::time_point at{
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(last))};
      m_longestGap = std::max(m_longestGap, secondsBetween(at, now));
    }
    const double t = secondsBetween(begin, now);
    if (t < m_next) return;
    m_next = (std::floor(t / m_every) + 1) * m_every;
    std::uint32_t lost = 0, total = 0;
    const bool known = r.port().getSplitterInfo->getLostPacketRate(&lost, &total) == 0;
    Console::instance().line(
        "status %.1f s port %u: %llu frames, longest gap %.2f s, lost %s%s", t, r.port().number(),
        static_cast<unsigned long long>(r.frames().frames.load()), m_longestGap,
        known ? (std::to_string(lost) + " of " + std::to_string(total)).c_str() : "unknown",
        r.inputProgress(now).c_str());
  }

 private:
  const double m_every;
  double m_next = 0.0;
  double m_longestGap = 0.0;
};

void driveWallPortSteps(WallPort& wp, const std::atomic<bool>& stop, double statusSeconds) {
  PortRunner& r = *wp.runner;
  WallStatus status(statusSeconds);
  const Clock::time_point begin = Clock::now();
  bool counted = false;
  while (!stop.load()) {
    int wait = r.turn();
    wp.pushed.store(r.pushedBytes(), std::memory_order_relaxed);
    if (r.failed()) {
      wp.problem = r.failure();
      break;
    }
    if (!r.inputFailure().empty()) {
      wp.problem = r.inputFailure();
      break;
    }
    Clock::time_point now = Clock::now();
    if (r.started()) {
      if (!counted) {
        counted = true;
        std::uint32_t code = r.countFrames();
        if (code != 0) {
          wp.problem = "decoded frames cannot be counted (code " + std::to_string(code) + ")";
          break;
        }
      }
      status.poll(r, begin, now);
      if (r.mode() == PortRunner::Mode::kFile) r.pollPosition(now);
      PortRunner::End end = r.checkEnd(now, false);
      if (end == PortRunner::End::kPlayedOut) {
        // Quiet after its input ended: played out, unless its play had stopped.
        if (r.stoppedForMemory()) wp.problem = kStoppedForMemory;
        break;
      }
      if (end != PortRunner::End::kNo) {
        wp.problem =
            end == PortRunner::End::kNoFrames ? "no frame was decoded in 10 s" : "play stalled";
        if (r.stoppedForMemory()) wp.problem = kStoppedForMemory;
        break;
      }
    }
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
}

// A port's thread: what its steps throw ends the port with the reason,
// never the program.
void driveWallPort(WallPort& wp, const std::atomic<bool>& stop, double statusSeconds) {
  releaseUnusedStack();
  try {
    driveWallPortSteps(wp, stop, statusSeconds);
  } catch (const std::bad_alloc&) {
    wp.noMemory = true;
  } catch (const std::exception& e) {
    try {
      wp.problem = std::string("failed: ") + e.what();
    } catch (const std::bad_alloc&) {
      wp.noMemory = true;
    }
  }
  wp.endedAt = Clock::now();
  wp.done.store(true);
}

// Each port's input is there to be read: a file that opens, or a stream input.
bool checkWallInputs(const Options& o) {
  std::string error;
  for (const std::string& f : o.files) {
    if (!(o.wallStream ? checkStreamInput(f, error) : checkReadableFile(f, error))) {
      Console::instance().error("%s", error.c_str());
      return false;
    }
  }
  return true;
}

// The top window and one child cell per port, as near to square as the
// count allows; no cells when headless or without a display.
struct WallLayout {
  QvWindowHandle top = 0;
  std::vector<QvWindowHandle> cells;
};

WallLayout layOutWall(const Options& o, HostDisplay& display) {
  Console& con = Console::instance();
  const int n = static_cast<int>(o.wallPorts);
  const int cols = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int rows = (n + cols - 1) / cols;
  const int cellW = o.width > 0 ? o.width : 320;
  const int cellH = o.height > 0 ? o.height : 180;

  WallLayout layout;
  layout.cells.assign(static_cast<std::size_t>(n), 0);
  if (!o.headless && display.open()) {
    layout.top = display.createTop(cols * cellW, rows * cellH,
                                   "qvplay wall - " + std::to_string(n) + " ports");
    for (int i = 0; i < n; ++i) {
      layout.cells[static_cast<std::size_t>(i)] =
          display.createChild(layout.top, (i % cols) * cellW, (i / cols) * cellH, cellW, cellH);
    }
    display.showAll();
    con.line("window: 0x%lx %dx%d on %s (%d x %d cells of %dx%d)",
             static_cast<unsigned long>(layout.top), cols * cellW, rows * cellH,
             display.name().c_str(), cols, rows, cellW, cellH);
  } else if (!o.headless) {
    con.line("window: none (no display; playing headless)");
  }
  return layout;
}

using WallPorts = std::vector<std::unique_ptr<WallPort>>;

// Creates and configures the ports, the inputs taken in turn; stops at the
// first that fails (the ports made so far stay in `ports` to be released).
bool createWallPorts(const Options& o, const Locations& where, PluginModule& module, LogWatch& log,
                     const WallLayout& layout, WallPorts& ports) {
  Console& con = Console::instance();
  const PortRunner::Mode mode = o.wallStream ? PortRunner::Mode::kStream : PortRunner::Mode::kFile;
  std::string error;
  for (std::size_t i = 0; i < o.wallPorts; ++i) {
    const std::uint32_t number = o.port + static_cast<std::uint32_t>(i);
    std::unique_ptr<WallPort> wp;
    try {
      wp = std::make_unique<WallPort>();
      const std::string& file = o.files[i % o.files.size()];
      wp->runner = std::make_unique<PortRunner>(mode, file, log);
    } catch (const std::bad_alloc&) {
      con.error("port %u: out of memory", number);
      return false;
    }
    if (!wp->runner->create(module, number, o.filterName, error)) {
      con.error("%s", error.c_str());
      return false;
    }
    wp->runner->configure(where.basePath, o.tag, o.dll, layout.cells[i]);
    if (mode == PortRunner::Mode::kStream) {
      if (!wp->runner->openStream(streamPacingOf(o), error)) {
        con.error("%s", error.c_str());
        return false;
      }
    }
    ports.push_back(std::move(wp));
  }
  return true;
}

// The wall's progress line: ports still playing, frames and frame rate
// over all ports, and the input rate of stream play. Read from what the
// port threads publish (atomics), on the wall's thread.
class WallProgress {
 public:
  explicit WallProgress(const WallPorts& ports) : m_ports(ports) {}

  void poll(Clock::time_point now, double t) {
    Console& con = Console::instance();
    if (!con.progressEnabled()) return;
    const double since = secondsBetween(m_last, now);
    if (since < 0.25) return;
    std::uint64_t frames = 0, pushed = 0;
    int playing = 0;
    for (const auto& wp : m_ports) {
      frames += wp->runner->frames().frames.load(std::memory_order_relaxed);
      pushed += wp->pushed.load(std::memory_order_relaxed);
      playing += wp->done.load() ? 0 : 1;
    }
    if (since < 5.0) {
      m_fps = static_cast<double>(frames - m_frames) / since;
      m_mbps = static_cast<double>(pushed - m_pushed) * 8.0 / since / 1e6;
    }
    m_frames = frames;
    m_pushed = pushed;
    m_last = now;
    char text[160];
    int n = std::snprintf(text, sizeof text, "%6.1f s  %d/%d ports playing  %llu frames  %5.1f fps",
                          t, playing, static_cast<int>(m_ports.size()),
                          static_cast<unsigned long long>(frames), m_fps);
    if (pushed > 0 && n > 0) {
      std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "  in %.2f Mbit/s",
                    m_mbps);
    }
    con.progress(text);
  }

 private:
  const WallPorts& m_ports;
  Clock::time_point m_last{};
  std::uint64_t m_frames = 0;
  std::uint64_t m_pushed = 0;
  double m_fps = 0.0;
  double m_mbps = 0.0;
};

// Runs every port on a thread of its own until all have ended, the
// duration is reached, the user quits or a stop is requested.
void playWall(const Options& o, HostDisplay& display, WallPorts& ports) {
  Console& con = Console::instance();
  std::atomic<bool> stop{false};
  Clock::time_point begin = Clock::now();
  for (auto& wp : ports) {
    WallPort* p = wp.get();
    try {
      p->thread = std::thread([p, &stop, &o] { driveWallPort(*p, stop, o.statusSeconds); });
    } catch (const std::system_error&) {
      // No thread for it: the port never starts; the others play on.
      p->noMemory = true;
      p->endedAt = Clock::now();
      p->done.store(true);
    }
  }
  const bool urls = std::any_of(o.files.begin(), o.files.end(), looksLikeUrl);
  con.line("wall: %d ports on %d %s, %s play", static_cast<int>(o.wallPorts),
           static_cast<int>(o.files.size()), urls ? "sources" : "file(s)",
           o.wallStream ? "stream" : "file");
  WallProgress progress(ports);
  const char* reason = "all ports played out";
  while (true) {
    progress.poll(Clock::now(), secondsBetween(begin, Clock::now()));
    if (stopRequested()) {
      reason = "interrupted";
      break;
    }
    bool allDone = std::all_of(ports.begin(), ports.end(),
                               [](const std::unique_ptr<WallPort>& p) { return p->done.load(); });
    if (allDone) break;
    if (o.duration > 0 && secondsBetween(begin, Clock::now()) >= o.duration) {
      reason = "duration reached";
      break;
    }
    bool quit = false;
    if (display.isOpen()) {
      for (Key k : display.poll(50)) quit |= k == Key::kQuit;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (quit) {
      reason = "quit";
      break;
    }
  }
  stop.store(true);
  for (auto& wp : ports) {
    if (wp->thread.joinable()) wp->thread.join();
  }
  con.endProgress();
  con.line("wall: ended (%s) after %.1f s", reason, secondsBetween(begin, Clock::now()));
}

// Per port: frames over the time between its first and last frame, what
// its input received and why it ended. Returns how many ports failed.
int reportWall(WallPorts& ports) {
  Console& con = Console::instance();
  int errors = 0;
  std::uint64_t totalFrames = 0;
  double totalFps = 0.0;
  for (const auto& wp : ports) {
    PortRunner& r = *wp->runner;
    const FrameCounter& f = r.frames();
    std::uint64_t frames = f.frames.load();
    double span = frames > 1 ? static_cast<double>(f.lastNs.load() - f.firstNs.load()) / 1e9 : 0;
    double fps = span > 0 ? static_cast<double>(frames - 1) / span : 0.0;
    totalFrames += frames;
    totalFps += fps;
    con.line("port %u: %s, %llu frames, %.1f fps", r.port().number(), r.file().c_str(),
             static_cast<unsigned long long>(frames), fps);
    for (const std::string& line : r.inputSummary()) {
      con.line("port %u: %s", r.port().number(), line.c_str());
    }
    if (wp->noMemory) {
      ++errors;
      con.error("port %u: out of memory", r.port().number());
    } else if (!wp->problem.empty()) {
      ++errors;
      con.error("port %u: %s", r.port().number(), wp->problem.c_str());
    } else if (frames == 0) {
      ++errors;
      con.error("port %u: %s", r.port().number(),
                r.started() && r.stoppedForMemory() ? kStoppedForMemory : "no frame decoded");
    }
  }
  con.line("total: %d ports, %llu frames, %.1f fps", static_cast<int>(ports.size()),
           static_cast<unsigned long long>(totalFrames), totalFps);
  return errors;
}

// The four deletes of every port. Returns how many ports had one fail.
int releaseWallPorts(WallPorts& ports) {
  int errors = 0;
  for (auto& wp : ports) {
    int failed = wp->runner->release();
    if (failed != 0) {
      ++errors;
      Console::instance().error("port %u: %d of the four filter deletes failed",
                                wp->runner->port().number(), failed);
    }
  }
  ports.clear();
  return errors;
}

}  // namespace

int runWall(const Options& o, const Locations& where) {
  Console& con = Console::instance();
  if (!checkWallInputs(o)) return 1;
  LogWatch log;
  PluginModule module;
  std::string error;
  if (!module.open(where.modulePath, error)) {
    con.error("%s", error.c_str());
    return 1;
  }
  if (module.setAllWaveAudio(o.volume) != 0) {
    con.error("setAllWaveAudio refused the volume %ld", static_cast<long>(o.volume));
    return 1;
  }

  HostDisplay display;
  const WallLayout layout = layOutWall(o, display);
  WallPorts ports;
  int errors = 0;
  if (createWallPorts(o, where, module, log, layout, ports)) {
    playWall(o, display, ports);
  } else {
    ++errors;
  }
  errors += reportWall(ports);
  errors += releaseWallPorts(ports);
  if (layout.top != 0) display.destroy(layout.top);
  module.close();
  return errors == 0 ? 0 : 1;
}

}  // namespace qvplay
