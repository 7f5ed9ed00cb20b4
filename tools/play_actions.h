// The timed actions of one `qvplay play` or `qvplay stream` run, one class
// each: the seek, the snapshot, the window's size probe, the snapshot
// series, the pause with its steps, and the progress line. The player
// calls each one's poll() on every turn of its loop with the seconds of
// play so far; all run on the player's thread, except that the series'
// notifications arrive on the series' own thread.
#ifndef QVPLAY_PLAY_ACTIONS_H
#define QVPLAY_PLAY_ACTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host_window.h"
#include "play_session.h"

namespace qvplay {

// An action tried again until it works or its time is up.
struct Attempt {
  bool wanted = false;
  bool done = false;
  double at = 0.0;    // first try, seconds of play
  double next = 0.0;  // next try
  bool missed() const { return wanted && !done; }
};

// --seek once the position is known, and the seek keys.
class Seeker {
 public:
  explicit Seeker(PlaySession& session);
  void poll(Clock::time_point now);
  // A key's seek by `delta` percent from the position.
  void by(int delta, Clock::time_point now);
  // Reports a --seek that was never made; call at the end.
  void reportMissed();

 private:
  // Seeks to `target` percent; false (reported) when the plug-in refuses.
  bool jumpTo(int target, Clock::time_point now);

  PlaySession& m_session;
  Attempt m_seek;
};

// --snapshot at its time (retried until a first frame is there), and the
// snapshot key.
class Snapshots {
 public:
  explicit Snapshots(PlaySession& session);
  void poll(double t);
  void onKey();
  void reportMissed();
  void summary() const;

 private:
  PlaySession& m_session;
  Attempt m_snapshot;
  int m_taken = 0;
  std::vector<std::string> m_paths;
  int m_keySnapshots = 0;
};

// Sizes the window to the video: a picture in a directory of its own tells
// the video's size. Removes its directory when done or destroyed.
class WindowSizeProbe {
 public:
  WindowSizeProbe(PlaySession& session, HostDisplay& display);
  ~WindowSizeProbe();
  WindowSizeProbe(const WindowSizeProbe&) = delete;
  WindowSizeProbe& operator=(const WindowSizeProbe&) = delete;

  // Probes `window`, now `w` x `h`, once play runs.
  void start(QvWindowHandle window, int w, int h);
  void poll(double t);

 private:
  void removeProbe();

  PlaySession& m_session;
  HostDisplay& m_display;
  Attempt m_probe;
  std::string m_dir;
  QvWindowHandle m_window = 0;
  int m_w = 0;
  int m_h = 0;
};

// --series: started with the first frame, stopped at the end, its
// notifications printed as they come.
class SnapshotSeries {
 public:
  explicit SnapshotSeries(PlaySession& session);
  // Registers for the notifications; before play starts.
  void listen();
  // Asks for the series once play has started.
  void request();
  void poll(double t);
  void stop();
  void reportMissed();
  // Reports a series that ran but left no picture; call once it is stopped.
  void reportEmpty();
  // Whether the series ended with a failure.
  bool failed() const;
  void summary() const;

 private:
  void start();
  // The pictures of the series on disk.
  int pictures() const;

  PlaySession& m_session;
  Attempt m_start;
  bool m_running = false;
  bool m_ran = false;  // started at some time
};

// --pause-at: the pause, its --step frames and the resume.
class PauseSchedule {
 public:
  explicit PauseSchedule(PlaySession& session);
  void poll(double t);

 private:
  enum class Phase { kWaiting, kPaused, kResumed };

  PlaySession& m_session;
  Phase m_phase = Phase::kWaiting;
  double m_pausedAt = 0.0;
  int m_stepsDone = 0;
};

// The lost-packet statistics, read while playing and at the end.
class LostPackets {
 public:
  explicit LostPackets(PlaySession& session);
  // Whether the statistics are shown at all (--lost, or stream play).
  bool wanted() const;
  void read();
  void summary() const;
  // " lost L/T" for the progress line, or "".
  std::string progressText() const;

 private:
  PlaySession& m_session;
  std::uint32_t m_lost = 0;
  std::uint32_t m_total = 0;
  bool m_known = false;
};

// The progress line, redrawn at most four times a second.
// The live delay a stream port's pictures are held back by, read from the
// playback library when it tells (the reference library's
// orva_reference_live_delay_ms: the plug-in's table has no such call). The
// library file is the one the plug-in loaded, so opening it again reaches
// the same instance; the one port playing there is this program's.
class LiveDelay {
 public:
  explicit LiveDelay(std::string libraryPath);
  ~LiveDelay();
  LiveDelay(const LiveDelay&) = delete;
  LiveDelay& operator=(const LiveDelay&) = delete;
  // "  delay N ms", or empty when the library does not tell.
  std::string progressText();

 private:
  std::string m_path;
  void* m_module = nullptr;
  std::int32_t (*m_read)(std::int32_t) = nullptr;
  bool m_tried = false;
};

class ProgressLine {
 public:
  // `delay`: null for file play.
  ProgressLine(PlaySession& session, LostPackets& lost, LiveDelay* delay);
  // `t`: seconds of play; `recording`: a local record runs.
  void poll(Clock::time_point now, double t, bool recording);

 private:
  PlaySession& m_session;
  LostPackets& m_lost;
  LiveDelay* m_delay;
  Clock::time_point m_last{};
  std::uint64_t m_frames = 0;
  double m_fps = 0.0;
};

}  // namespace qvplay

#endif  // QVPLAY_PLAY_ACTIONS_H
