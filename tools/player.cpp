// `qvplay play` and `qvplay stream`: one port, one window, every feature
// of the plug-in reachable from the command line and from keys. The player
// owns the module, the window and the port's runner; the timed actions and
// the stream outputs are parts of their own (play_actions.h,
// stream_outputs.h). One thread runs the whole read loop.
#include <algorithm>
#include <chrono>
#include <thread>

#include "commands.h"
#include "console.h"
#include "host/qv_result_codes.h"
#include "host_window.h"
#include "packet_source.h"
#include "play_actions.h"
#include "play_session.h"
#include "port_runner.h"
#include "run_support.h"
#include "stream_outputs.h"

namespace qvplay {

namespace {

// Members are built in the order of their declaration, whatever the constructor's list says. m_log
// must stay before m_runner, and both before m_session, which holds references to them; the
// actions refer to the session in turn. Destruction runs the other way, so the actions go before
// what they use.
class Player {
 public:
  // Keeps references to both arguments, which must outlive the player, and reads files[0], so
  // there must be at least one input.
  Player(const Options& o, const Locations& where)
      : m_o(o),
        m_where(where),
        m_runner(o.command == Command::kPlay ? PortRunner::Mode::kFile : PortRunner::Mode::kStream,
                 o.files[0], m_log),
        m_session(o, m_runner, m_log),
        m_seeker(m_session),
        m_snapshots(m_session),
        m_sizeProbe(m_session, m_display),
        m_series(m_session),
        m_pause(m_session),
        m_lost(m_session),
        m_delay(where.basePath + "ThirdPart/orva/" + o.tag + "/" + o.dll),
        m_progress(m_session, m_lost, o.command == Command::kStream ? &m_delay : nullptr),
        m_recorder(m_session),
        m_raw(m_session) {}

  int run();

 private:
  bool setUp();
  bool openWindow();
  bool setUpStream();
  void afterStart(Clock::time_point now);
  void backToFirstFrame();
  void handleKey(Key key, Clock::time_point now);
  void timedActions(Clock::time_point now);
  // One turn of the loop; false when play ends.
  bool turn();
  void reportStartFailure();
  void finish();
  void summary();

  double playSeconds(Clock::time_point now) const { return secondsBetween(m_playStart, now); }

  const Options& m_o;
  const Locations& m_where;
  LogWatch m_log;
  PluginModule m_module;
  HostDisplay m_display;
  // 0 means no window, either headless or without a display.
  QvWindowHandle m_window = 0;
  PortRunner m_runner;
  PlaySession m_session;

  Seeker m_seeker;
  Snapshots m_snapshots;
  WindowSizeProbe m_sizeProbe;
  SnapshotSeries m_series;
  PauseSchedule m_pause;
  LostPackets m_lost;
  LiveDelay m_delay;
  ProgressLine m_progress;
  Recorder m_recorder;
  RawOutput m_raw;

  bool m_quit = false;
  // Points to string literals only, so nothing has to be kept alive for the summary.
  const char* m_endReason = "stopped";
  // The loop's start bounds the wait for play; m_playStart is the zero of all times of play and is
  // valid only once afterStart() has run.
  Clock::time_point m_loopStart{};
  Clock::time_point m_playStart{};
  bool m_afterStartDone = false;
};

// The order matters: the input is checked before the module is loaded, the port must exist before
// listen() registers on it, and configure() needs the window. On false, run() releases the runner.
bool Player::setUp() {
  Console& con = Console::instance();
  std::string error;
  const bool inputOk = m_session.fileMode() ? checkReadableFile(m_o.files[0], error)
                                            : checkStreamInput(m_o.files[0], error);
  if (!inputOk) {
    con.error("%s", error.c_str());
    return false;
  }
  if (!m_module.open(m_where.modulePath, error)) {
    con.error("%s", error.c_str());
    return false;
  }
  // No port exists yet: the plug-in keeps the volume for the start.
  std::uint32_t r = m_module.setAllWaveAudio(m_o.volume);
  // A refused volume does not stop the run, but it is counted and so makes the exit code 1.
  if (r != 0) m_session.failure("setAllWaveAudio refused the volume", r);
  if (!m_runner.create(m_module, m_o.port, m_o.filterName, error)) {
    con.error("%s", error.c_str());
    return false;
  }
  m_series.listen();
  if (!openWindow()) return false;
  m_runner.configure(m_where.basePath, m_o.tag, m_o.dll, m_window);
  // A file needs nothing more; a stream also needs its source and outputs opened.
  return m_session.fileMode() || setUpStream();
}

// Returns true on each path, since a run without a display goes on without a window.
bool Player::openWindow() {
  int w = m_o.width > 0 ? m_o.width : 640;
  // Tests the width, not the height: the options' size is taken as a pair or not at all.
  int h = m_o.width > 0 ? m_o.height : 360;
  if (m_o.headless) return true;
  Console& con = Console::instance();
  if (!m_display.open()) {
    con.line("window: none (no display; playing headless)");
    return true;
  }
  std::string title = "qvplay - " + m_o.files[0];
  m_window = m_display.createTop(w, h, title);
  m_display.showAll();
  con.line("window: 0x%lx %dx%d on %s", static_cast<unsigned long>(m_window), w, h,
           m_display.name().c_str());
  // Only a window of the default size is fitted to the video; a size the user gave is kept.
  if (m_window != 0 && m_o.width == 0) m_sizeProbe.start(m_window, w, h);
  return true;
}

bool Player::setUpStream() {
  Console& con = Console::instance();
  std::string error;
  if (!m_runner.openStream(streamPacingOf(m_o), error)) {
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
  if (!m_o.rawOutPath.empty() && !m_raw.open(m_o.rawOutPath)) return false;
  if (!m_o.recordPath.empty()) m_recorder.toggle();
  return true;
}

// Runs once, in the first turn that finds play started, and before that turn's keys and timed
// actions, which need m_playStart.
void Player::afterStart(Clock::time_point now) {
  PluginPort& port = m_runner.port();
  m_playStart = now;
  m_afterStartDone = true;
  Console::instance().line("started: %s play of %s on port %u",
                           m_session.fileMode() ? "file" : "stream", m_o.files[0].c_str(),
                           m_o.port);

  m_session.mark();
  std::uint32_t r = m_runner.countFrames();
  // Without decoded frames play itself still works, so this is an error only when --frames asked
  // for the count. The series then starts by time instead.
  if (r == QV_ERR_NO_DECODED_FRAMES) {
    if (m_o.frames) {
      m_session.failure("the playback library does not hand out decoded frames", r);
    }
  } else if (r != 0) {
    m_session.failure("setOutputDecodeVideoData failed", r);
  }
  // Three cases: unset leaves the sound as it is, true and false set it. setQuiet has the opposite
  // sense, hence 0 for on.
  if (m_o.soundOn) {
    m_session.mark();
    r = port.decoderInfo->setQuiet(*m_o.soundOn ? 0 : 1);
    if (r != 0) {
      m_session.failure(
          *m_o.soundOn ? "sound could not be switched on" : "sound could not be switched off", r);
    }
  }
  if (m_session.fileMode() && (m_o.frames || m_o.soundOn.value_or(false))) backToFirstFrame();
  // After backToFirstFrame(), which ends by setting normal speed and would undo this.
  if (m_o.speedCode) m_session.setSpeed(*m_o.speedCode, "--speed");
  m_series.request();
}

// The plug-in takes the frame callback and sound on only once the call that
// starts play has bound its library, and by then the first picture is
// shown. So file play pauses, goes back to its first frame with both in
// place, and plays on from there: every frame counted, every sample heard.
void Player::backToFirstFrame() {
  PluginPort& port = m_runner.port();
  m_session.setSpeed(speedCodeOf(tagQvSpeedAction::Pause), "pause for the first frame");
  // If the pause was refused, play just goes on from where it is; going back while frames still
  // arrive would spoil the count.
  if (!m_session.paused()) return;
  m_session.mark();
  std::string position;
  std::uint32_t r = port.media->getPlayPos(position);  // the plug-in learns the length
  // Paused, no frame arrives; the seek shows the first frame again.
  m_runner.resetFrameCount();
  if (r == 0) r = port.media->jumpByTime("0");
  // Done even when the position or the seek failed, so that play is not left paused; the failure
  // is reported afterwards.
  m_session.setSpeed(speedCodeOf(tagQvSpeedAction::Normal), "play from the first frame");
  if (r != 0) m_session.failure("could not go back to the first frame", r);
  // The pause and the jump back must not count for the end watch.
  m_runner.restartEndWatch(Clock::now());
}

void Player::handleKey(Key key, Clock::time_point now) {
  Console& con = Console::instance();
  switch (key) {
    case Key::kPause:
      if (m_session.paused()) {
        m_session.setSpeed(speedCodeOf(tagQvSpeedAction::Normal), "resume");
        // Resuming means normal speed, so a level chosen with the speed keys is set again, but
        // only if the resume worked.
        if (!m_session.paused() && m_session.speedLevel() != 0) {
          m_session.setSpeed(speedCodeForLevel(m_session.speedLevel()), "speed after resume");
        }
      } else {
        m_session.setSpeed(speedCodeOf(tagQvSpeedAction::Pause), "pause");
      }
      // Prints the state the session really has, which a refused request may have left unchanged.
      con.line("%s", m_session.paused() ? "paused" : "playing");
      break;
    case Key::kStep:
      m_session.setSpeed(speedCodeOf(tagQvSpeedAction::Step), "step");
      con.line("step: one frame");
      break;
    case Key::kSeekBack:
      m_seeker.by(-10, now);
      break;
    case Key::kSeekForward:
      m_seeker.by(10, now);
      break;
    case Key::kFaster:
    case Key::kSlower: {
      int level = std::clamp(m_session.speedLevel() + (key == Key::kFaster ? 1 : -1),
                             slowestSpeedLevel(), fastestSpeedLevel());
      m_session.setSpeed(speedCodeForLevel(level), "speed key");
      // Kept after the call and whatever its result: if level 2 is refused, the next press asks
      // for 3, not for 2 again.
      m_session.keepSpeedLevel(level);
      con.line("speed: %+d steps", level);
      break;
    }
    case Key::kSnapshot:
      m_snapshots.onKey();
      break;
    case Key::kRecord:
      m_recorder.toggle();
      break;
    case Key::kQuit:
      m_quit = true;
      m_endReason = "quit";
      break;
  }
}

void Player::timedActions(Clock::time_point now) {
  const double t = playSeconds(now);
  // Before the seeker, so a position that becomes known in this turn can be used for --seek at
  // once.
  if (m_session.fileMode()) m_runner.pollPosition(now);
  m_series.poll(t);
  m_seeker.poll(now);
  m_snapshots.poll(t);
  m_sizeProbe.poll(t);
  m_pause.poll(t);
  // Last, so the line shows what this turn's actions have changed, such as a pause.
  m_progress.poll(now, t, m_recorder.recording());
}

void Player::reportStartFailure() {
  Console& con = Console::instance();
  m_session.countError();
  con.error("%s", m_runner.failure().c_str());
  std::string library = m_where.basePath + "ThirdPart/orva/" + m_o.tag + "/" + m_o.dll;
  // A missing library file is a likely cause of a failed start, so the path is printed with the
  // options that choose it.
  if (!isFile(library)) {
    con.error("no playback library at %s (choose one with --base, --tag and --dll)",
              library.c_str());
  }
  m_endReason = "start failed";
}

// One pass: push what is due, wait while reading keys, then act and look for the end. Play ends
// either by returning false or by m_quit, which run() tests before the next turn.
bool Player::turn() {
  Console& con = Console::instance();
  if (stopRequested()) {
    m_endReason = "interrupted";
    return false;
  }
  // The runner tells how many milliseconds may pass before its next turn; the wait below must not
  // be longer, or packets go out late.
  int wait = m_runner.turn();
  if (m_runner.failed()) {
    reportStartFailure();
    return false;
  }
  if (!m_runner.inputFailure().empty()) {
    m_session.countError();
    con.error("%s", m_runner.inputFailure().c_str());
    m_endReason = "source lost";
    return false;
  }
  std::vector<Key> keys;
  if (m_display.isOpen()) {
    // Waiting for keys doubles as the loop's sleep; without a display the thread sleeps instead.
    keys = m_display.poll(wait);
  } else if (wait > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  Clock::time_point now = Clock::now();
  if (!m_runner.started()) {
    // A source waited for (--reconnect) may never send: --duration bounds the wait too.
    if (m_o.duration > 0 && secondsBetween(m_loopStart, now) >= m_o.duration) {
      m_session.countError();
      con.error("play did not start in the %.1f s of --duration (nothing came from %s)",
                m_o.duration, m_o.files[0].c_str());
      m_endReason = "duration reached";
      return false;
    }
    // Keys read before play has started are dropped, as there is nothing yet for them to act on.
    return true;
  }
  if (!m_afterStartDone) afterStart(now);
  for (Key k : keys) handleKey(k, now);
  timedActions(now);

  if (m_o.duration > 0 && playSeconds(now) >= m_o.duration) {
    m_endReason = "duration reached";
    return false;
  }
  // Told about the pause, because a paused port shows no new frame or position either.
  switch (m_runner.checkEnd(now, m_session.paused())) {
    case PortRunner::End::kNo:
      break;
    case PortRunner::End::kPlayedOut:
      m_endReason = "end of media";
      m_quit = true;
      break;
    case PortRunner::End::kStalled:
      m_session.countError();
      con.error("play stalled: no new frame or position for several seconds%s",
                m_session.explainSinceMark().c_str());
      m_endReason = "stalled";
      m_quit = true;
      break;
    case PortRunner::End::kNoFrames:
      m_session.countError();
      con.error("no frame was decoded in 10 s%s", m_session.explainSinceMark().c_str());
      m_endReason = "no frames";
      m_quit = true;
      break;
  }
  return true;
}

// Needs the port, so it comes before release(). The loss figures are read last, for the summary.
void Player::finish() {
  if (!m_runner.port().created()) return;
  m_recorder.stop();
  m_series.stop();
  if (m_runner.started()) m_lost.read();
}

void Player::summary() {
  Console& con = Console::instance();
  Clock::time_point now = Clock::now();
  const bool fileMode = m_session.fileMode();
  con.line("summary:");
  con.line("  mode: %s", fileMode ? "file play" : "stream play");
  con.line("  ended: %s after %.1f s", m_endReason, m_runner.started() ? playSeconds(now) : 0.0);
  if (fileMode && m_runner.positionKnown()) con.line("  position: %d%%", m_runner.position());
  if (m_runner.framesCounted()) {
    const FrameCounter& f = m_runner.frames();
    std::uint64_t n = f.frames.load();
    // The rate counts the gaps between frames, hence n - 1: 101 frames over 4 s are 25.0 fps. With
    // fewer than two frames the span is 0 and the rate is given as 0.0.
    double span = n > 1 ? static_cast<double>(f.lastNs.load() - f.firstNs.load()) / 1e9 : 0.0;
    con.line("  frames: %llu (%.1f fps)", static_cast<unsigned long long>(n),
             span > 0 ? static_cast<double>(n - 1) / span : 0.0);
  } else if (m_o.frames) {
    con.line("  frames: not available");
  }
  m_snapshots.summary();
  m_series.summary();
  m_recorder.summary();
  m_raw.summary();
  if (!fileMode) {
    con.line("  pushed: %llu bytes in %llu packets",
             static_cast<unsigned long long>(m_runner.pushedBytes()),
             static_cast<unsigned long long>(m_runner.pushedPackets()));
    for (const std::string& line : m_runner.inputSummary()) con.line("  %s", line.c_str());
  }
  m_lost.summary();
  if (!m_o.logFile.empty()) con.line("  log: %s", m_o.logFile.c_str());
}

// The exit code is 0 only if no error was counted, so each step that can fail must come before
// errors() is read at the end.
int Player::run() {
  Console& con = Console::instance();
  if (!setUp()) {
    m_runner.release();
    return 1;
  }
  m_loopStart = Clock::now();
  while (!m_quit && turn()) {
  }
  con.endProgress();
  // What was asked for but never tried is reported before the summary, so that its errors come
  // first.
  m_snapshots.reportMissed();
  m_series.reportMissed();
  m_seeker.reportMissed();
  finish();
  // After finish() has stopped the series, so no further picture is expected when the files are
  // counted.
  m_series.reportEmpty();
  // The callback's failure is counted here, on the player's thread and once, however many failure
  // codes came.
  if (m_series.failed()) m_session.countError();
  if (m_runner.started()) summary();
  // The library draws into the window until the port is gone.
  int failedDeletes = m_runner.release();
  if (failedDeletes != 0) {
    m_session.countError();
    con.error("%d of the four filter deletes failed", failedDeletes);
  }
  if (!m_raw.close()) {
    m_session.countError();
    con.error("writing %s failed", m_o.rawOutPath.c_str());
  }
  if (m_window != 0) m_display.destroy(m_window);
  // Last, because releasing the port still calls into the plug-in.
  m_module.close();
  return m_session.errors() == 0 ? 0 : 1;
}

}  // namespace

// The player refers to both arguments and lives only for this call, so they outlast it.
int runPlayer(const Options& options, const Locations& where) {
  Player player(options, where);
  return player.run();
}

}  // namespace qvplay
