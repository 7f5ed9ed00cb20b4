#include "play_session.h"

#include <algorithm>

#include "console.h"

namespace qvplay {

std::uint32_t speedCodeOf(tagQvSpeedAction action, std::int32_t steps) {
  for (const tagQvSpeedCode& row : kQvSpeedCodes) {
    if (row.action == action && row.steps == steps) return row.code;
  }
  return speedCodeOf(tagQvSpeedAction::Normal);
}

int slowestSpeedLevel() {
  int level = 0;
  for (const tagQvSpeedCode& row : kQvSpeedCodes) level = std::min(level, row.steps);
  return level;
}

int fastestSpeedLevel() {
  int level = 0;
  for (const tagQvSpeedCode& row : kQvSpeedCodes) level = std::max(level, row.steps);
  return level;
}

std::uint32_t speedCodeForLevel(int level) {
  level = std::clamp(level, slowestSpeedLevel(), fastestSpeedLevel());
  return level == 0 ? speedCodeOf(tagQvSpeedAction::Normal)
                    : speedCodeOf(tagQvSpeedAction::Adjust, level);
}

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
  const tagQvSpeedCode* row = qvFindSpeedCode(code);
  if (row == nullptr) return;
  if (holdsPicture(*row)) {
    m_paused = true;
  } else {
    m_paused = false;
    m_speedLevel = row->steps;
    m_runner.restartEndWatch(Clock::now());
  }
}

}  // namespace qvplay
