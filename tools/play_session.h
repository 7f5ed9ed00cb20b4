// What the parts of one `qvplay play` or `qvplay stream` run share: the
// options, the port's runner, the log watch that explains a failed call,
// the error count and the port's speed state. Owned by the player and used
// on its thread only (the read loop's).
#ifndef QVPLAY_PLAY_SESSION_H
#define QVPLAY_PLAY_SESSION_H

#include <cstdint>
#include <string>

#include "options.h"
#include "port_runner.h"

namespace qvplay {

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
  int speedLevel() const { return m_speedLevel; }  // -2 .. 4 steps from normal speed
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
