// `qvplay play` and `qvplay stream`: one port, one window, every feature
// of the plug-in reachable from the command line and from keys.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "commands.h"
#include "console.h"
#include "host/qv_common.h"
#include "host_window.h"
#include "port_runner.h"
#include "result_codes.h"

namespace qvplay {

namespace {

constexpr double kSnapshotRetrySeconds = 5.0;  // a first frame takes at most this long
constexpr double kSnapshotRetryStep = 0.1;
constexpr double kStepGap = 0.2;  // between two single-frame steps

// Raw packets handed out by the plug-in, written to the --raw-out file.
// Called on the thread that pushes the packets.
struct RawSink {
  std::FILE* file = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t writeErrors = 0;
};
RawSink* g_rawSink = nullptr;

void onRawPacket(std::uint32_t /*channel*/, const unsigned char* data, std::uint32_t length,
                 std::uint32_t /*format*/, std::int32_t /*value*/, std::int32_t /*sequence*/) {
  RawSink* sink = g_rawSink;
  if (sink == nullptr || sink->file == nullptr) return;
  if (std::fwrite(data, 1, length, sink->file) != length) ++sink->writeErrors;
  sink->bytes += length;
  ++sink->packets;
}

// Events of a snapshot series, reported on the series' own thread.
struct SeriesEvents {
  std::atomic<std::uint32_t> lastCode{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
};
SeriesEvents g_series;

const char* seriesCodeName(std::uint32_t code) {
  switch (code) {
    case kSeriesRetry:
      return "no picture yet, retrying";
    case kSeriesNoCapacity:
      return "no disk capacity";
    case kSeriesFailed:
      return "failed";
    case kSeriesFinished:
      return "finished";
    default:
      return "unknown";
  }
}

void onRunInfo(std::uint32_t /*channel*/, std::uint32_t code, QvUserValue /*value*/) {
  g_series.lastCode = code;
  if (code == kSeriesFinished) g_series.finished = true;
  if (code == kSeriesNoCapacity || code == kSeriesFailed) g_series.failed = true;
  Console::instance().line("series: code %u (%s)", code, seriesCodeName(code));
}

// "dir/name.ext" -> "dir/name<insert>.ext"
std::string withBeforeExtension(const std::string& path, const std::string& insert) {
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + insert;
  }
  return path.substr(0, dot) + insert + path.substr(dot);
}

bool fileSize(const std::string& path, long long& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<long long>(st.st_size);
  return true;
}

// Makes the directory that `path` lies in, as a host does before it asks
// for a file there. Empty when it exists, else why not.
std::string makeParentDirectory(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash == 0) return "";
  std::string dir = path.substr(0, slash);
  unsigned long r = CQVSystem::createDir(dir.c_str());
  return r == 0 ? "" : "cannot create " + dir + ": " + std::strerror(static_cast<int>(r));
}

// Width and height of a BMP file.
bool bmpSize(const std::string& path, int& w, int& h) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char head[26];
  bool ok = std::fread(head, 1, sizeof head, f) == sizeof head && head[0] == 'B' && head[1] == 'M';
  std::fclose(f);
  if (!ok) return false;
  auto le32 = [&](int at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(head[at]) |
                                     (static_cast<std::uint32_t>(head[at + 1]) << 8) |
                                     (static_cast<std::uint32_t>(head[at + 2]) << 16) |
                                     (static_cast<std::uint32_t>(head[at + 3]) << 24));
  };
  w = le32(18);
  h = std::abs(le32(22));
  return w >= 16 && w <= 8192 && h >= 16 && h <= 8192;
}

// An action tried again until it works or its time is up.
struct Attempt {
  bool wanted = false;
  bool done = false;
  double at = 0.0;    // first try, seconds of play
  double next = 0.0;  // next try
};

class Player {
 public:
  Player(const Options& o, const Locations& where)
      : m_o(o),
        m_where(where),
        m_fileMode(o.command == Command::kPlay),
        m_runner(m_fileMode ? PortRunner::Mode::kFile : PortRunner::Mode::kStream, o.files[0],
                 m_log) {}

  int run();

 private:
  bool setUp();
  void afterStart(Clock::time_point now);
  void handleKey(Key key, Clock::time_point now);
  void timedActions(Clock::time_point now);
  void showProgress(Clock::time_point now);
  void finish();
  void summary();
  void failure(const char* what, std::uint32_t code);

  double playSeconds(Clock::time_point now) const { return secondsBetween(m_playStart, now); }
  bool takeSnapshot(const std::string& path, std::uint32_t& code);
  void setSpeed(std::uint32_t code, const char* why);
  void toggleRecord();
  void startSeries();
  void seekBy(int delta, Clock::time_point now);

  const Options& m_o;
  const Locations& m_where;
  const bool m_fileMode;
  LogWatch m_log;
  PluginModule m_module;
  HostDisplay m_display;
  QvWindowHandle m_window = 0;
  int m_windowW = 640;
  int m_windowH = 360;
  PortRunner m_runner;

  int m_errors = 0;
  bool m_quit = false;
  const char* m_endReason = "stopped";
  Clock::time_point m_playStart{};
  bool m_afterStartDone = false;

  bool m_paused = false;
  int m_speedLevel = 0;  // -2 .. 4 steps from normal speed

  Attempt m_seek;
  Attempt m_snapshot;
  Attempt m_sizeProbe;
  Attempt m_seriesStart;
  std::string m_probeDir;
  int m_snapshots = 0;
  std::vector<std::string> m_snapshotPaths;
  int m_keySnapshots = 0;

  // pause-at: 0 waiting, 1 paused (stepping), 2 resumed
  int m_pausePhase = 0;
  double m_pausedAt = 0.0;
  int m_stepsDone = 0;

  bool m_seriesRunning = false;
  bool m_recording = false;
  std::string m_recordFile;
  std::vector<std::string> m_recordFiles;
  int m_recordCount = 0;
  RawSink m_raw;

  Clock::time_point m_lastProgress{};
  std::uint64_t m_progressFrames = 0;
  double m_fps = 0.0;
  std::uint32_t m_lost = 0;
  std::uint32_t m_lostTotal = 0;
  bool m_lostKnown = false;
};

void Player::failure(const char* what, std::uint32_t code) {
  ++m_errors;
  Console::instance().error("%s (code %u)%s", what, code, m_log.explainSinceMark().c_str());
}

bool Player::setUp() {
  Console& con = Console::instance();
  std::string error;
  if (!checkReadableFile(m_o.files[0], error)) {
    con.error("%s", error.c_str());
    return false;
  }
  if (!m_module.open(m_where.modulePath, error)) {
    con.error("%s", error.c_str());
    return false;
  }
  // No port exists yet: the plug-in keeps the volume for the start.
  std::uint32_t r = m_module.setAllWaveAudio(m_o.volume);
  if (r != 0) failure("setAllWaveAudio refused the volume", r);
  if (!m_runner.create(m_module, m_o.port, m_o.filterName, error)) {
    con.error("%s", error.c_str());
    return false;
  }
  PluginPort& port = m_runner.port();
  port.setSplitterInfo->setSplitterRunInfoCB(&onRunInfo);

  if (m_o.width > 0) {
    m_windowW = m_o.width;
    m_windowH = m_o.height;
  }
  if (!m_o.headless) {
    if (m_display.open()) {
      std::string title = "qvplay - " + m_o.files[0];
      m_window = m_display.createTop(m_windowW, m_windowH, title);
      m_display.showAll();
      con.line("window: 0x%lx %dx%d on %s", static_cast<unsigned long>(m_window), m_windowW,
               m_windowH, m_display.name().c_str());
    } else {
      con.line("window: none (no display; playing headless)");
    }
  }
  m_runner.configure(m_where.basePath, m_o.tag, m_o.dll, m_window);

  if (!m_fileMode) {
    StreamPacing pacing;
    pacing.packetBytes = m_o.packetBytes;
    pacing.rate = m_o.rate;
    pacing.kbps = m_o.kbps;
    pacing.fast = m_o.fast;
    if (!m_runner.openStream(pacing, error)) {
      con.error("%s", error.c_str());
      return false;
    }
    if (!m_o.fast && !m_runner.isTransportStream()) {
      con.line("pacing: %u kbps (the input carries no MPEG-TS clock)", m_o.kbps);
    }
    // Both before the first packet, so that they see the stream from its start.
    for (const std::string* p : {&m_o.rawOutPath, &m_o.recordPath}) {
      std::string why = p->empty() ? "" : makeParentDirectory(*p);
      if (!why.empty()) {
        con.error("%s", why.c_str());
        return false;
      }
    }
    if (!m_o.rawOutPath.empty()) {
      m_raw.file = std::fopen(m_o.rawOutPath.c_str(), "wb");
      if (m_raw.file == nullptr) {
        con.error("cannot write %s: %s", m_o.rawOutPath.c_str(), std::strerror(errno));
        return false;
      }
      g_rawSink = &m_raw;
      m_log.mark();
      std::uint32_t code = port.sourceOutput->setOutputSourceMedia(&onRawPacket, 0, 0);
      if (code != 0) failure("setOutputSourceMedia failed", code);
    }
    if (!m_o.recordPath.empty()) {
      m_recordFile = m_o.recordPath;
      toggleRecord();
    }
  }
  if (m_o.seekPercent) m_seek.wanted = true;
  if (!m_o.snapshotPath.empty()) {
    m_snapshot.wanted = true;
    m_snapshot.at = m_snapshot.next = m_o.snapshotAt;
  }
  if (m_window != 0 && m_o.width == 0) {
    char tmpl[] = "/tmp/qvplay-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      m_probeDir = tmpl;
      m_sizeProbe.wanted = true;
    }
  }
  return true;
}

void Player::afterStart(Clock::time_point now) {
  Console& con = Console::instance();
  PluginPort& port = m_runner.port();
  m_playStart = now;
  m_afterStartDone = true;
  con.line("started: %s play of %s on port %u", m_fileMode ? "file" : "stream",
           m_o.files[0].c_str(), m_o.port);

  m_log.mark();
  std::uint32_t r = m_runner.countFrames();
  if (r == kNoDecodedFrames) {
    if (m_o.frames) {
      failure("the playback library does not hand out decoded frames", r);
    }
  } else if (r != 0) {
    failure("setOutputDecodeVideoData failed", r);
  }
  if (m_o.soundOn) {
    m_log.mark();
    r = port.decoderInfo->setQuiet(*m_o.soundOn ? 0 : 1);
    if (r != 0) {
      failure(*m_o.soundOn ? "sound could not be switched on" : "sound could not be switched off",
              r);
    }
  }
  if (m_o.speedCode) setSpeed(*m_o.speedCode, "--speed");
  if (m_o.series) m_seriesStart.wanted = true;
}

bool Player::takeSnapshot(const std::string& path, std::uint32_t& code) {
  m_log.mark();
  code = m_runner.port().snatch->snatchOnce(path,
                                            static_cast<tagPictureFormat>(pictureFormatOf(path)));
  return code == 0;
}

void Player::setSpeed(std::uint32_t code, const char* why) {
  m_log.mark();
  std::uint32_t r = m_runner.port().media->setReadSpeed(code);
  if (r != 0) {
    std::string what = std::string("speed code ") + std::to_string(code) + " (" + why + ") failed";
    failure(what.c_str(), r);
    return;
  }
  if (code == kSpeedPause || code == kSpeedStep) {
    m_paused = true;
  } else {
    m_paused = false;
    if (code >= 10 && code <= 16) m_speedLevel = static_cast<int>(code) - 12;
    m_runner.restartEndWatch(Clock::now());
  }
}

void Player::toggleRecord() {
  Console& con = Console::instance();
  PluginPort& port = m_runner.port();
  if (m_fileMode) {
    con.warning("recording works in stream mode only: the plug-in records pushed streams");
    return;
  }
  if (m_recording) {
    port.localRecord->stopLocalRecord();
    m_recording = false;
    con.line("record: stopped %s", m_recordFiles.back().c_str());
    return;
  }
  std::string base = m_recordFile.empty() ? std::string("qvplay-record.ts") : m_recordFile;
  std::string path = m_recordCount == 0
                         ? base
                         : withBeforeExtension(base, "-" + std::to_string(m_recordCount + 1));
  std::string suffix;
  m_log.mark();
  std::uint32_t r =
      port.localRecord->startLocalRecord(0, path, 0, m_o.recordSuffix ? 1 : 0, suffix);
  if (r != 0) {
    failure("the local record was refused", r);
    return;
  }
  ++m_recordCount;
  m_recording = true;
  m_recordFiles.push_back(path + suffix);
  con.line("record: into %s (from the next packet on)", (path + suffix).c_str());
}

void Player::seekBy(int delta, Clock::time_point now) {
  if (!m_fileMode || !m_runner.positionKnown()) {
    Console::instance().warning("no position to seek from yet");
    return;
  }
  int target = std::clamp(m_runner.position() + delta, 0, 100);
  m_log.mark();
  std::uint32_t r = m_runner.port().media->jumpByTime(std::to_string(target));
  if (r != 0) {
    failure("seek failed", r);
    return;
  }
  m_runner.restartEndWatch(now);
  Console::instance().line("seek: %d%%", target);
}

void Player::handleKey(Key key, Clock::time_point now) {
  Console& con = Console::instance();
  switch (key) {
    case Key::kPause:
      if (m_paused) {
        setSpeed(kSpeedNormal, "resume");
        if (!m_paused && m_speedLevel != 0) {
          setSpeed(static_cast<std::uint32_t>(12 + m_speedLevel), "speed after resume");
        }
      } else {
        setSpeed(kSpeedPause, "pause");
      }
      con.line("%s", m_paused ? "paused" : "playing");
      break;
    case Key::kStep:
      setSpeed(kSpeedStep, "step");
      con.line("step: one frame");
      break;
    case Key::kSeekBack:
      seekBy(-10, now);
      break;
    case Key::kSeekForward:
      seekBy(10, now);
      break;
    case Key::kFaster:
    case Key::kSlower: {
      int level = std::clamp(m_speedLevel + (key == Key::kFaster ? 1 : -1), -2, 4);
      setSpeed(static_cast<std::uint32_t>(12 + level), "speed key");
      m_speedLevel = level;
      con.line("speed: %+d steps", level);
      break;
    }
    case Key::kSnapshot: {
      std::string base =
          m_o.snapshotPath.empty() ? std::string("qvplay-snapshot.jpg") : m_o.snapshotPath;
      std::string path = withBeforeExtension(base, "-key" + std::to_string(++m_keySnapshots));
      std::uint32_t code = 0;
      if (takeSnapshot(path, code)) {
        ++m_snapshots;
        m_snapshotPaths.push_back(path);
        con.line("snapshot: %s", path.c_str());
      } else {
        failure("snapshot failed", code);
      }
      break;
    }
    case Key::kRecord:
      toggleRecord();
      break;
    case Key::kQuit:
      m_quit = true;
      m_endReason = "quit";
      break;
  }
}

void Player::startSeries() {
  Console& con = Console::instance();
  m_seriesStart.done = true;
  m_log.mark();
  const SeriesRequest& s = *m_o.series;
  std::uint32_t r = m_runner.port().snatch->startSnatchSeries(
      s.path, static_cast<tagPictureFormat>(pictureFormatOf(s.path)), s.intervalMs, s.count);
  if (r != 0) {
    failure("the snapshot series did not start", r);
    return;
  }
  m_seriesRunning = true;
  con.line("series: started, %u pictures every %u ms into %s", s.count, s.intervalMs,
           s.path.c_str());
}

void Player::timedActions(Clock::time_point now) {
  Console& con = Console::instance();
  PluginPort& port = m_runner.port();
  const double t = playSeconds(now);
  if (m_fileMode) m_runner.pollPosition(now);

  // A series starts with the first frame, so that its first attempt finds a
  // picture; without a frame count, after a second.
  if (m_seriesStart.wanted && !m_seriesStart.done &&
      (m_runner.frames().frames.load(std::memory_order_relaxed) > 0 ||
       (!m_runner.framesCounted() && t >= 1.0))) {
    startSeries();
  }

  if (m_seek.wanted && !m_seek.done && m_runner.positionKnown()) {
    m_seek.done = true;
    m_log.mark();
    std::uint32_t r = port.media->jumpByTime(std::to_string(*m_o.seekPercent));
    if (r != 0) {
      failure("seek failed", r);
    } else {
      m_runner.restartEndWatch(now);
      con.line("seek: %d%% (from %d%%)", *m_o.seekPercent, m_runner.position());
    }
  }

  if (m_snapshot.wanted && !m_snapshot.done && t >= m_snapshot.next) {
    std::uint32_t code = 0;
    if (takeSnapshot(m_o.snapshotPath, code)) {
      m_snapshot.done = true;
      long long size = 0;
      if (!fileSize(m_o.snapshotPath, size) || size == 0) {
        ++m_errors;
        con.error("the snapshot was reported taken, but %s is missing or empty",
                  m_o.snapshotPath.c_str());
      } else {
        ++m_snapshots;
        m_snapshotPaths.push_back(m_o.snapshotPath);
        con.line("snapshot: %s (%lld bytes, at %.1f s)", m_o.snapshotPath.c_str(), size, t);
      }
    } else if (code == kSnatchRetry && t < m_snapshot.at + kSnapshotRetrySeconds) {
      m_snapshot.next = t + kSnapshotRetryStep;
    } else {
      m_snapshot.done = true;
      failure("snapshot failed", code);
    }
  }

  if (m_sizeProbe.wanted && !m_sizeProbe.done && t >= m_sizeProbe.next) {
    std::string probe = m_probeDir + "/size.bmp";
    std::uint32_t code = 0;
    int w = 0, h = 0;
    if (takeSnapshot(probe, code)) {
      m_sizeProbe.done = true;
      if (bmpSize(probe, w, h) && (w != m_windowW || h != m_windowH)) {
        m_windowW = w;
        m_windowH = h;
        m_display.resize(m_window, w, h);
        con.line("window: 0x%lx resized to the video, %dx%d", static_cast<unsigned long>(m_window),
                 w, h);
      }
    } else if (code == kSnatchRetry && t < kSnapshotRetrySeconds) {
      m_sizeProbe.next = t + kSnapshotRetryStep;
    } else {
      m_sizeProbe.done = true;  // the window keeps its size
    }
    if (m_sizeProbe.done) {
      std::remove(probe.c_str());
      ::rmdir(m_probeDir.c_str());
    }
  }

  if (m_o.pauseAt) {
    if (m_pausePhase == 0 && t >= *m_o.pauseAt) {
      m_pausePhase = 1;
      m_pausedAt = t;
      setSpeed(kSpeedPause, "--pause-at");
      con.line("pause: at %.1f s", t);
    } else if (m_pausePhase == 1) {
      if (m_stepsDone < m_o.steps && t >= m_pausedAt + kStepGap * (m_stepsDone + 1)) {
        ++m_stepsDone;
        setSpeed(kSpeedStep, "--step");
        if (m_stepsDone == m_o.steps) con.line("step: %d frames", m_stepsDone);
      }
      double hold = std::max(m_o.pauseFor, kStepGap * (m_o.steps + 1));
      if (t >= m_pausedAt + hold) {
        m_pausePhase = 2;
        setSpeed(kSpeedNormal, "resume after --pause-at");
        if (m_o.speedCode && *m_o.speedCode >= 10 && *m_o.speedCode != kSpeedNormal) {
          setSpeed(*m_o.speedCode, "--speed after resume");
        }
        con.line("resume: at %.1f s", t);
      }
    }
  }
}

void Player::showProgress(Clock::time_point now) {
  double since = secondsBetween(m_lastProgress, now);
  if (since < 0.25 || !Console::instance().progressEnabled()) return;
  std::uint64_t frames = m_runner.frames().frames.load(std::memory_order_relaxed);
  if (since < 5.0) m_fps = static_cast<double>(frames - m_progressFrames) / since;
  m_progressFrames = frames;
  m_lastProgress = now;
  std::uint32_t lost = 0, total = 0;
  if ((m_o.lost || !m_fileMode) &&
      m_runner.port().getSplitterInfo->getLostPacketRate(&lost, &total) == 0) {
    m_lost = lost;
    m_lostTotal = total;
    m_lostKnown = true;
  }
  char text[200];
  char pos[16] = "--";
  if (m_runner.positionKnown()) std::snprintf(pos, sizeof pos, "%d%%", m_runner.position());
  char lostText[48] = "";
  if (m_lostKnown) std::snprintf(lostText, sizeof lostText, "  lost %u/%u", m_lost, m_lostTotal);
  std::snprintf(text, sizeof text, "%6.1f s  pos %4s  %5.1f fps%s%s%s", playSeconds(now), pos,
                m_runner.framesCounted() ? m_fps : 0.0, lostText, m_paused ? "  paused" : "",
                m_recording ? "  rec" : "");
  Console::instance().progress(text);
}

void Player::finish() {
  PluginPort& port = m_runner.port();
  if (!port.created()) return;
  if (m_recording) {
    port.localRecord->stopLocalRecord();
    m_recording = false;
  }
  if (m_seriesRunning) {
    port.snatch->stopSnatchSeries();
    m_seriesRunning = false;
  }
  std::uint32_t lost = 0, total = 0;
  if ((m_o.lost || !m_fileMode) && m_runner.started() &&
      port.getSplitterInfo->getLostPacketRate(&lost, &total) == 0) {
    m_lost = lost;
    m_lostTotal = total;
    m_lostKnown = true;
  }
}

void Player::summary() {
  Console& con = Console::instance();
  Clock::time_point now = Clock::now();
  con.line("summary:");
  con.line("  mode: %s", m_fileMode ? "file play" : "stream play");
  con.line("  ended: %s after %.1f s", m_endReason, m_runner.started() ? playSeconds(now) : 0.0);
  if (m_fileMode && m_runner.positionKnown()) con.line("  position: %d%%", m_runner.position());
  if (m_runner.framesCounted()) {
    const FrameCounter& f = m_runner.frames();
    std::uint64_t n = f.frames.load();
    double span = n > 1 ? static_cast<double>(f.lastNs.load() - f.firstNs.load()) / 1e9 : 0.0;
    con.line("  frames: %llu (%.1f fps)", static_cast<unsigned long long>(n),
             span > 0 ? static_cast<double>(n - 1) / span : 0.0);
  } else if (m_o.frames) {
    con.line("  frames: not available");
  }
  con.line("  snapshots: %d", m_snapshots);
  for (const std::string& p : m_snapshotPaths) con.line("  snapshot: %s", p.c_str());
  if (m_o.series) {
    // The host library numbers the attempts of a series p, p_2, p_3, ...;
    // attempts before the first frame leave no file.
    int n = 0;
    int lastFound = 0;
    long long size = 0;
    for (int i = 1; i - lastFound <= 1000; ++i) {
      std::string p = i == 1 ? m_o.series->path
                             : withBeforeExtension(m_o.series->path, "_" + std::to_string(i));
      if (fileSize(p, size)) {
        ++n;
        lastFound = i;
      }
    }
    con.line(
        "  series: %d pictures, %s", n,
        g_series.finished ? "finished" : (g_series.failed ? "failed" : "stopped before its count"));
  }
  for (const std::string& p : m_recordFiles) con.line("  record: %s", p.c_str());
  if (!m_o.rawOutPath.empty()) {
    con.line("  raw: %s (%llu bytes in %llu packets)", m_o.rawOutPath.c_str(),
             static_cast<unsigned long long>(m_raw.bytes),
             static_cast<unsigned long long>(m_raw.packets));
  }
  if (!m_fileMode) {
    con.line("  pushed: %llu bytes in %llu packets",
             static_cast<unsigned long long>(m_runner.pushedBytes()),
             static_cast<unsigned long long>(m_runner.pushedPackets()));
  }
  if (m_o.lost || !m_fileMode) {
    if (m_lostKnown) {
      con.line("  lost: %u of %u packets", m_lost, m_lostTotal);
    } else {
      con.line("  lost: not available");
    }
  }
  if (!m_o.logFile.empty()) con.line("  log: %s", m_o.logFile.c_str());
}

int Player::run() {
  Console& con = Console::instance();
  if (!setUp()) {
    m_runner.release();
    return 1;
  }
  if (m_o.series) g_series.finished = g_series.failed = false;

  while (!m_quit) {
    if (stopRequested()) {
      m_endReason = "interrupted";
      break;
    }
    int wait = m_runner.turn();
    Clock::time_point now = Clock::now();
    if (m_runner.failed()) {
      ++m_errors;
      con.error("%s", m_runner.failure().c_str());
      std::string library = m_where.basePath + "ThirdPart/orva/" + m_o.tag + "/" + m_o.dll;
      long long size = 0;
      if (!fileSize(library, size)) {
        con.error("no playback library at %s (choose one with --base, --tag and --dll)",
                  library.c_str());
      }
      m_endReason = "start failed";
      break;
    }
    std::vector<Key> keys;
    if (m_display.isOpen()) {
      keys = m_display.poll(wait);
    } else if (wait > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    if (!m_runner.started()) continue;
    now = Clock::now();
    if (!m_afterStartDone) afterStart(now);
    for (Key k : keys) handleKey(k, now);
    timedActions(now);
    showProgress(now);

    if (m_o.duration > 0 && playSeconds(now) >= m_o.duration) {
      m_endReason = "duration reached";
      break;
    }
    switch (m_runner.checkEnd(now, m_paused)) {
      case PortRunner::End::kNo:
        break;
      case PortRunner::End::kPlayedOut:
        m_endReason = "end of media";
        m_quit = true;
        break;
      case PortRunner::End::kStalled:
        ++m_errors;
        con.error("play stalled: no new frame or position for several seconds%s",
                  m_log.explainSinceMark().c_str());
        m_endReason = "stalled";
        m_quit = true;
        break;
      case PortRunner::End::kNoFrames:
        ++m_errors;
        con.error("no frame was decoded in 10 s%s", m_log.explainSinceMark().c_str());
        m_endReason = "no frames";
        m_quit = true;
        break;
    }
  }
  con.endProgress();
  if (m_snapshot.wanted && !m_snapshot.done) {
    ++m_errors;
    con.error("the snapshot was not taken before the end (at %.1f s of play)", m_o.snapshotAt);
  }
  if (m_seriesStart.wanted && !m_seriesStart.done) {
    ++m_errors;
    con.error("the snapshot series was not started: no frame was shown");
  }
  if (m_seek.wanted && !m_seek.done) {
    ++m_errors;
    con.error("the seek was not made: the position never became known");
  }
  finish();
  if (g_series.failed) ++m_errors;
  if (m_runner.started()) summary();
  // The library draws into the window until the port is gone.
  int failedDeletes = m_runner.release();
  if (failedDeletes != 0) {
    ++m_errors;
    con.error("%d of the four filter deletes failed", failedDeletes);
  }
  g_rawSink = nullptr;
  if (m_raw.file != nullptr) {
    if (std::fclose(m_raw.file) != 0 || m_raw.writeErrors != 0) {
      ++m_errors;
      con.error("writing %s failed", m_o.rawOutPath.c_str());
    }
    m_raw.file = nullptr;
  }
  if (!m_probeDir.empty()) {
    std::remove((m_probeDir + "/size.bmp").c_str());
    ::rmdir(m_probeDir.c_str());
  }
  if (m_window != 0) m_display.destroy(m_window);
  m_module.close();
  return m_errors == 0 ? 0 : 1;
}

}  // namespace

int runPlayer(const Options& options, const Locations& where) {
  Player player(options, where);
  return player.run();
}

}  // namespace qvplay
