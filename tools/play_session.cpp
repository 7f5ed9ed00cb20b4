/*
 * Sends snapshot and speed requests to the port, marking the log first so that a failure is
 * explained by that call's lines alone. An accepted speed change also updates the pause state and
 * the level that later keys go on from.
 */
#include "play_session.h"

#include "console.h"
#include "result_codes.h"

namespace qvplay {

PlaySession::PlaySession(const Options& options, PortRunner& runner, LogWatch& log)
    : m_options(options), m_runner(runner), m_log(log) {}

void PlaySession::failure(const char* what, std::uint32_t code) {
  ++m_errors;
  Console::instance().error("%s (code %u)%s", what, code, m_log.explainSinceMark().c_str());
}

bool PlaySession::takeSnapshot(const std::string& path, std::uint32_t& code) {
  m_log.mark();
  code = port().snatch->snatchOnce(path, static_cast<tagPictureFormat>(pictureFormatOf(path)));
  return code == 0;
}

void PlaySession::setSpeed(std::uint32_t code, const char* why) {
  m_log.mark();
  std::uint32_t r = port().media->setReadSpeed(code);
  if (r != 0) {
    std::string what = std::string("speed code ") + std::to_string(code) + " (" + why + ") failed";
    failure(what.c_str(), r);
    return;
  }
  // A step leaves the port paused on the next picture.
  if (code == kSpeedPause || code == kSpeedStep) {
    m_paused = true;
  } else {
    m_paused = false;
    // 10 gives level -2, 12 gives 0 and 16 gives 4; other codes leave the level alone.
    if (code >= 10 && code <= 16) m_speedLevel = static_cast<int>(code) - 12;
    m_runner.restartEndWatch(Clock::now());
  }
}

}  // namespace qvplay
