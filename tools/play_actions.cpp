/*
 * Carries out the timed and key-driven actions of a run by polling: each poll() compares the time
 * with its own schedule, does what is due and returns. A one-shot action keeps an Attempt whose
 * `done` is set with its final try, whether that worked or not, so an action still missed() at the
 * end never got that far and reportMissed() says so. Failures are counted in the shared
 * PlaySession, which the player turns into the exit code. The series' callback runs on another
 * thread and hands its outcome over through the atomics of g_series.
 */
#include "play_actions.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "host/qv_result_codes.h"
#include "orva_sys.h"
#include "run_support.h"

namespace qvplay {

namespace {

constexpr double kSnapshotRetrySeconds = 5.0;  // a first frame takes at most this long
// Limits the retries to about ten a second, however often the loop turns.
constexpr double kSnapshotRetryStep = 0.1;
constexpr double kStepGap = 0.2;  // between two single-frame steps
// Port numbers of the library asked for the live delay: a library hands
// out low numbers first, and qvplay opens one port.
constexpr std::int32_t kLibraryPortsScanned = 16;

// Width and height of a BMP file.
bool bmpSize(const std::string& path, int& w, int& h) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // 26 bytes reach just past the height: the file header takes 14, then the width stands at offset
  // 18 and the height at 22, four bytes each.
  unsigned char head[26];
  bool ok = std::fread(head, 1, sizeof head, f) == sizeof head && head[0] == 'B' && head[1] == 'M';
  std::fclose(f);
  if (!ok) return false;
  auto le32 = [&](int at) {
    // Put together byte by byte, so neither the host's byte order nor alignment matters: 80 02 00
    // 00 gives 0x280, a width of 640.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(head[at]) |
                                     (static_cast<std::uint32_t>(head[at + 1]) << 8) |
                                     (static_cast<std::uint32_t>(head[at + 2]) << 16) |
                                     (static_cast<std::uint32_t>(head[at + 3]) << 24));
  };
  w = le32(18);
  // A BMP stored from the top row down has a negative height; only its size counts here.
  h = std::abs(le32(22));
  // An implausible size is refused, so that it never reaches the window. `w` and `h` may already
  // be overwritten when this is false; use them only on true.
  return w >= 16 && w <= 8192 && h >= 16 && h <= 8192;
}

// Notifications of a snapshot series, written on the series' own thread.
// The run-info callback carries no user value, hence one process-wide record.
struct SeriesEvents {
  // Atomic because the series' thread writes these while the player's thread reads them.
  std::atomic<std::uint32_t> lastCode{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
};
SeriesEvents g_series;

const char* seriesCodeName(std::uint32_t code) {
  switch (code) {
    case QV_SERIES_RETRY:
      return "no picture yet, retrying";
    case QV_SERIES_NO_CAPACITY:
      return "no disk capacity";
    case QV_SERIES_FAILED:
      return "failed";
    case QV_SERIES_FINISHED:
      return "finished";
    default:
      return "unknown";
  }
}

// Runs on the series' thread, so it leaves only flags behind and does not touch the session, whose
// error count is a plain int; the player counts a failed series later through failed(). A retry
// code is printed but sets neither flag.
void onRunInfo(std::uint32_t /*channel*/, std::uint32_t code, QvUserValue /*value*/) {
  g_series.lastCode = code;
  if (code == QV_SERIES_FINISHED) g_series.finished = true;
  if (code == QV_SERIES_NO_CAPACITY || code == QV_SERIES_FAILED) g_series.failed = true;
  Console::instance().line("series: code %u (%s)", code, seriesCodeName(code));
}

}  // namespace

// Only notes that a seek was asked for; poll() makes it, since the position is not known yet.
Seeker::Seeker(PlaySession& session) : m_session(session) {
  m_seek.wanted = session.options().seekPercent.has_value();
}

void Seeker::poll(Clock::time_point now) {
  PortRunner& runner = m_session.runner();
  // missed() also guards the dereference of seekPercent below: `wanted` is set only when the
  // option has a value.
  if (!m_seek.missed() || !runner.positionKnown()) return;
  // Set before the call, so a refused seek is reported once by jumpTo() and not tried again on the
  // next turn.
  m_seek.done = true;
  const int target = *m_session.options().seekPercent;
  if (jumpTo(target, now)) {
    Console::instance().line("seek: %d%% (from %d%%)", target, runner.position());
  }
}

void Seeker::by(int delta, Clock::time_point now) {
  PortRunner& runner = m_session.runner();
  if (!m_session.fileMode() || !runner.positionKnown()) {
    Console::instance().warning("no position to seek from yet");
    return;
  }
  // Clamped, so a key near either end goes to that end: from 4%, -10 gives 0%.
  int target = std::clamp(runner.position() + delta, 0, 100);
  if (jumpTo(target, now)) Console::instance().line("seek: %d%%", target);
}

bool Seeker::jumpTo(int target, Clock::time_point now) {
  // Marks the log first, so that a failure prints the plug-in's lines of this call and not older
  // ones.
  m_session.mark();
  std::uint32_t r = m_session.port().media->jumpByTime(std::to_string(target));
  if (r != 0) {
    m_session.failure("seek failed", r);
    return false;
  }
  // The jump changes the position by itself, so the watch behind checkEnd() begins anew at `now`.
  // A refused jump leaves it as it was.
  m_session.runner().restartEndWatch(now);
  return true;
}

void Seeker::reportMissed() {
  if (!m_seek.missed()) return;
  m_session.countError();
  Console::instance().error("the seek was not made: the position never became known");
}

Snapshots::Snapshots(PlaySession& session) : m_session(session) {
  const Options& o = session.options();
  if (!o.snapshotPath.empty()) {
    m_snapshot.wanted = true;
    // The same time starts the tries and, through `at`, the period in which a retry is allowed.
    m_snapshot.at = m_snapshot.next = o.snapshotAt;
  }
}

void Snapshots::poll(double t) {
  if (!m_snapshot.missed() || t < m_snapshot.next) return;
  Console& con = Console::instance();
  const std::string& path = m_session.options().snapshotPath;
  std::uint32_t code = 0;
  if (m_session.takeSnapshot(path, code)) {
    // Settled before the file is checked: a missing or empty file counts as one error and is
    // neither retried nor reported as missed.
    m_snapshot.done = true;
    long long size = 0;
    if (!fileSize(path, size) || size == 0) {
      m_session.countError();
      con.error("the snapshot was reported taken, but %s is missing or empty", path.c_str());
    } else {
      ++m_taken;
      m_paths.push_back(path);
      con.line("snapshot: %s (%lld bytes, at %.1f s)", path.c_str(), size, t);
    }
  } else if (code == QV_SNATCH_RETRY && t < m_snapshot.at + kSnapshotRetrySeconds) {
    // Only the retry code leads here, and only within five seconds of the asked time. With
    // --snapshot at 2 s, a retry answer at 6.9 s gives one more try at 7.0 s; the same answer then
    // is a failure.
    m_snapshot.next = t + kSnapshotRetryStep;
  } else {
    m_snapshot.done = true;
    m_session.failure("snapshot failed", code);
  }
}

void Snapshots::onKey() {
  const std::string& given = m_session.options().snapshotPath;
  std::string base = given.empty() ? absolutePath("qvplay-snapshot.jpg") : given;
  // The number grows with each key press, even when the snapshot fails, so a run does not use one
  // name twice. The key makes a single try, without the retries of --snapshot.
  std::string path = withBeforeExtension(base, "-key" + std::to_string(++m_keySnapshots));
  std::uint32_t code = 0;
  if (m_session.takeSnapshot(path, code)) {
    ++m_taken;
    m_paths.push_back(path);
    Console::instance().line("snapshot: %s", path.c_str());
  } else {
    m_session.failure("snapshot failed", code);
  }
}

void Snapshots::reportMissed() {
  if (!m_snapshot.missed()) return;
  m_session.countError();
  Console::instance().error("the snapshot was not taken before the end (at %.1f s of play)",
                            m_session.options().snapshotAt);
}

void Snapshots::summary() const {
  Console& con = Console::instance();
  con.line("  snapshots: %d", m_taken);
  for (const std::string& p : m_paths) con.line("  snapshot: %s", p.c_str());
}

WindowSizeProbe::WindowSizeProbe(PlaySession& session, HostDisplay& display)
    : m_session(session), m_display(display) {}

WindowSizeProbe::~WindowSizeProbe() { removeProbe(); }

void WindowSizeProbe::start(QvWindowHandle window, int w, int h) {
  // Without a directory `wanted` stays false: poll() does nothing and the window keeps its size.
  m_dir = makeTemporaryDirectory("qvplay");
  if (m_dir.empty()) return;
  m_window = window;
  m_w = w;
  m_h = h;
  m_probe.wanted = true;
}

void WindowSizeProbe::poll(double t) {
  // `next` starts at 0, so the first try comes with the first poll after play starts.
  if (!m_probe.missed() || t < m_probe.next) return;
  std::string probe = m_dir + "/size.bmp";
  std::uint32_t code = 0;
  int w = 0, h = 0;
  if (m_session.takeSnapshot(probe, code)) {
    m_probe.done = true;
    // An unreadable picture or one of the window's present size ends the probe without a resize.
    if (bmpSize(probe, w, h) && (w != m_w || h != m_h)) {
      m_w = w;
      m_h = h;
      m_display.resize(m_window, w, h);
      Console::instance().line("window: 0x%lx resized to the video, %dx%d",
                               static_cast<unsigned long>(m_window), w, h);
    }
  } else if (code == QV_SNATCH_RETRY && t < kSnapshotRetrySeconds) {
    // The limit is counted from the start of play, as the probe has no start time of its own.
    m_probe.next = t + kSnapshotRetryStep;
  } else {
    // No error is counted: the size is a convenience and its lack does not fail the run.
    m_probe.done = true;  // the window keeps its size
  }
  if (m_probe.done) removeProbe();
}

// May be called repeatedly: clearing m_dir turns the destructor's call after a finished probe into
// a no-op. The picture goes first, because only an empty directory is removed.
void WindowSizeProbe::removeProbe() {
  if (m_dir.empty()) return;
  std::remove((m_dir + "/size.bmp").c_str());
  removeEmptyDirectory(m_dir);
  m_dir.clear();
}

SnapshotSeries::SnapshotSeries(PlaySession& session) : m_session(session) {}

void SnapshotSeries::listen() {
  // Registered even without --series; the flags are cleared only when a series is asked for,
  // before it can report anything.
  m_session.port().setSplitterInfo->setSplitterRunInfoCB(&onRunInfo);
  if (m_session.options().series) g_series.finished = g_series.failed = false;
}

void SnapshotSeries::request() {
  if (m_session.options().series) m_start.wanted = true;
}

void SnapshotSeries::poll(double t) {
  if (!m_start.missed()) return;
  // A series starts with the first frame, so that its first attempt finds a
  // picture; without a frame count, after a second.
  PortRunner& runner = m_session.runner();
  // Relaxed order is enough, since only the number is looked at and no other data is read on the
  // strength of it. When frames are counted but none comes, the series never starts and
  // reportMissed() tells.
  if (runner.frames().frames.load(std::memory_order_relaxed) > 0 ||
      (!runner.framesCounted() && t >= 1.0)) {
    start();
  }
}

void SnapshotSeries::start() {
  // One try only: a refused start is reported below as a failure, not again by reportMissed().
  m_start.done = true;
  m_session.mark();
  const SeriesRequest& s = *m_session.options().series;
  std::uint32_t r = m_session.port().snatch->startSnatchSeries(
      s.path, static_cast<tagPictureFormat>(pictureFormatOf(s.path)), s.intervalMs, s.count);
  if (r != 0) {
    m_session.failure("the snapshot series did not start", r);
    return;
  }
  m_running = true;
  // Stays true after stop(), which clears only m_running; reportEmpty() needs it once the series
  // is over.
  m_ran = true;
  Console::instance().line("series: started, %u pictures every %u ms into %s", s.count,
                           s.intervalMs, s.path.c_str());
}

void SnapshotSeries::stop() {
  // Makes a second stop, or one without a started series, harmless.
  if (!m_running) return;
  m_session.port().snatch->stopSnatchSeries();
  m_running = false;
}

void SnapshotSeries::reportMissed() {
  if (!m_start.missed()) return;
  m_session.countError();
  Console::instance().error("the snapshot series was not started: no frame was shown");
}

bool SnapshotSeries::failed() const { return g_series.failed; }

void SnapshotSeries::reportEmpty() {
  // A series that never started is left to start() or reportMissed(), so it is not counted twice.
  if (!m_ran || pictures() > 0) return;
  m_session.countError();
  Console::instance().error("the snapshot series took no picture into %s",
                            m_session.options().series->path.c_str());
}

int SnapshotSeries::pictures() const {
  const std::optional<SeriesRequest>& series = m_session.options().series;
  if (!series) return 0;
  // The host library numbers the attempts of a series p, p_2, p_3, ...;
  // attempts before the first frame leave no file.
  int n = 0;
  int lastFound = 0;
  long long size = 0;
  // Numbers may have gaps, so the search goes on until 1000 numbers in a row have no file. With p
  // and p_3 present it counts 2 and looks on up to p_1003.
  for (int i = 1; i - lastFound <= 1000; ++i) {
    std::string p =
        i == 1 ? series->path : withBeforeExtension(series->path, "_" + std::to_string(i));
    if (fileSize(p, size)) {
      ++n;
      lastFound = i;
    }
  }
  return n;
}

void SnapshotSeries::summary() const {
  if (!m_session.options().series) return;
  Console::instance().line(
      "  series: %d pictures, %s", pictures(),
      g_series.finished ? "finished" : (g_series.failed ? "failed" : "stopped before its count"));
}

PauseSchedule::PauseSchedule(PlaySession& session) : m_session(session) {}

void PauseSchedule::poll(double t) {
  const Options& o = m_session.options();
  if (!o.pauseAt) return;
  Console& con = Console::instance();
  // The phases only move forward, so the pause happens once. The `else if` puts the first step on
  // a later turn than the pause.
  if (m_phase == Phase::kWaiting && t >= *o.pauseAt) {
    m_phase = Phase::kPaused;
    m_pausedAt = t;
    m_session.setSpeed(speedCodeOf(tagQvSpeedAction::Pause), "--pause-at");
    con.line("pause: at %.1f s", t);
  } else if (m_phase == Phase::kPaused) {
    // At most one step per turn, each kStepGap after the one before: paused at 3.0 s with two
    // steps, they are due at 3.2 and 3.4 s.
    if (m_stepsDone < o.steps && t >= m_pausedAt + kStepGap * (m_stepsDone + 1)) {
      ++m_stepsDone;
      m_session.setSpeed(speedCodeOf(tagQvSpeedAction::Step), "--step");
      if (m_stepsDone == o.steps) con.line("step: %d frames", m_stepsDone);
    }
    // The pause lasts long enough for the steps even when pauseFor is shorter: two steps need 0.2
    // * 3 = 0.6 s, so a pause at 3.0 s ends at 3.6 s or later.
    double hold = std::max(o.pauseFor, kStepGap * (o.steps + 1));
    if (t >= m_pausedAt + hold) {
      m_phase = Phase::kResumed;
      m_session.setSpeed(speedCodeOf(tagQvSpeedAction::Normal), "resume after --pause-at");
      // Resuming goes to normal speed, so a --speed that adjusts the rate is set again. Codes of
      // other actions are not repeated.
      const tagQvSpeedCode* asked = o.speedCode ? qvFindSpeedCode(*o.speedCode) : nullptr;
      if (asked != nullptr && asked->action == tagQvSpeedAction::Adjust) {
        m_session.setSpeed(*o.speedCode, "--speed after resume");
      }
      con.line("resume: at %.1f s", t);
    }
  }
}

LostPackets::LostPackets(PlaySession& session) : m_session(session) {}

bool LostPackets::wanted() const { return m_session.options().lost || !m_session.fileMode(); }

void LostPackets::read() {
  std::uint32_t lost = 0, total = 0;
  // A failed read keeps the last good numbers, so the summary can still show them.
  if (wanted() && m_session.port().getSplitterInfo->getLostPacketRate(&lost, &total) == 0) {
    m_lost = lost;
    m_total = total;
    m_known = true;
  }
}

void LostPackets::summary() const {
  if (!wanted()) return;
  if (m_known) {
    Console::instance().line("  lost: %u of %u packets", m_lost, m_total);
  } else {
    Console::instance().line("  lost: not available");
  }
}

std::string LostPackets::progressText() const {
  char text[48] = "";
  // Empty until a first read has worked, which leaves the field out of the progress line.
  if (m_known) std::snprintf(text, sizeof text, "  lost %u/%u", m_lost, m_total);
  return text;
}

LiveDelay::LiveDelay(std::string libraryPath) : m_path(std::move(libraryPath)) {}

LiveDelay::~LiveDelay() {
  // Gives back only the handle opened here; m_read must not be called after this.
  if (m_module != nullptr) ORVA_dlclose(static_cast<ORVA_MODULE>(m_module));
}

std::string LiveDelay::progressText() {
  if (!m_tried) {
    // Once the plug-in has loaded the library (play has started).
    m_tried = true;
    ORVA_MODULE module = ORVA_dlopen(m_path.c_str());
    void* symbol = module != nullptr ? ORVA_dlsym(module, "orva_reference_live_delay_ms") : nullptr;
    if (symbol == nullptr) {
      // The handle is kept only together with the function, so a non-null m_read means that the
      // module is open.
      if (module != nullptr) ORVA_dlclose(module);
      return std::string();
    }
    m_module = module;
    m_read = reinterpret_cast<std::int32_t (*)(std::int32_t)>(symbol);
  }
  if (m_read == nullptr) return std::string();
  // The library's ports are few; the playing one answers.
  for (std::int32_t port = 0; port < kLibraryPortsScanned; ++port) {
    const std::int32_t ms = m_read(port);
    // A negative answer passes on to the next port; 0 is a valid delay and is shown.
    if (ms < 0) continue;
    char text[32];
    std::snprintf(text, sizeof text, "  delay %d ms", static_cast<int>(ms));
    return text;
  }
  return std::string();
}

ProgressLine::ProgressLine(PlaySession& session, LostPackets& lost, LiveDelay* delay)
    : m_session(session), m_lost(lost), m_delay(delay) {}

void ProgressLine::poll(Clock::time_point now, double t, bool recording) {
  // m_last begins at the clock's epoch, so the first poll normally draws at once.
  double since = secondsBetween(m_last, now);
  if (since < 0.25 || !Console::instance().progressEnabled()) return;
  PortRunner& runner = m_session.runner();
  std::uint64_t frames = runner.frames().frames.load(std::memory_order_relaxed);
  // Skips intervals of five seconds or more, the first one among them, as their average says
  // little about the present rate. 10 new frames in 0.4 s give 25.0 fps.
  if (since < 5.0) m_fps = static_cast<double>(frames - m_frames) / since;
  m_frames = frames;
  m_last = now;
  // Read here, after the time check, so the plug-in is asked no more often than the line is drawn.
  m_lost.read();
  char text[200];
  char pos[16] = "--";
  if (runner.positionKnown()) std::snprintf(pos, sizeof pos, "%d%%", runner.position());
  const std::string delay = m_delay != nullptr ? m_delay->progressText() : std::string();
  std::snprintf(text, sizeof text, "%6.1f s  pos %4s  %5.1f fps%s%s%s%s%s", t, pos,
                runner.framesCounted() ? m_fps : 0.0, runner.inputProgress(now).c_str(),
                m_lost.progressText().c_str(), delay.c_str(), m_session.paused() ? "  paused" : "",
                recording ? "  rec" : "");
  Console::instance().progress(text);
}

}  // namespace qvplay
