// What the parts of one `qvplay play` or `qvplay stream` run share: the
// options, the port's runner, the log watch that explains a failed call,
// the error count and the port's speed state. Owned by the player and used
// on its thread only (the read loop's).
#ifndef QVPLAY_PLAY_SESSION_H
#define QVPLAY_PLAY_SESSION_H

#include <cstdint>
#include <string>

#include "host/qv_result_codes.h"
#include "options.h"
#include "port_runner.h"

namespace qvplay {

// The speed code of `action`; for Adjust, the one of `steps` speed steps.
std::uint32_t speedCodeOf(tagQvSpeedAction action, std::int32_t steps = 0);
// The code that plays `level` speed steps from normal (0: normal speed),
// with `level` brought into the range the codes offer.
std::uint32_t speedCodeForLevel(int level);
// The range of speed levels the codes offer (-2 .. 4).
int slowestSpeedLevel();
int fastestSpeedLevel();

class PlaySession {
 public:
  // `options`, `runner` and `log` must outlive the session.
  PlaySession(const Options& options, PortRunner& runner, LogWatch& log);
  PlaySession(const PlaySession&) = delete;
  PlaySession& operator=(const PlaySession&) = delete;

  const Options& options() const { return m_options; }
  PortRunner& runner() { return m_runner; }
  PluginPort& port() { return m_runner.port(); }
  bool fileMode() const { return m_runner.mode() == PortRunner::Mode::kFile; }

  // Starts the window of log lines that a failure explains.
  void mark() { m_log.mark(); }
  // Counts a failed call and prints it with the plug-in's error lines
  // since the last mark.
  void failure(const char* what, std::uint32_t code);
  // Counts a failure that the caller has printed.
  void countError() { ++m_errors; }
  int errors() const { return m_errors; }
  std::string explainSinceMark() const { return m_log.explainSinceMark(); }

  // One picture at `path` in the format its extension names.
  bool takeSnapshot(const std::string& path, std::uint32_t& code);

  // setReadSpeed with `code`; `why` names the request in a failure.
  void setSpeed(std::uint32_t code, const char* why);
  bool paused() const { return m_paused; }
  int speedLevel() const { return m_speedLevel; }  // speed steps from normal speed
  // The level the speed keys go on from, even when the library refused it.
  void keepSpeedLevel(int level) { m_speedLevel = level; }

 private:
  const Options& m_options;
  PortRunner& m_runner;
  LogWatch& m_log;
  int m_errors = 0;
  bool m_paused = false;
  int m_speedLevel = 0;
};

}  // namespace qvplay

#endif  // QVPLAY_PLAY_SESSION_H
