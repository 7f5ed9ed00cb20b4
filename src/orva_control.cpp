// Play control: position and seek in percent of the file, and the host's
// speed codes (step, pause, normal, slower, faster).
#include <string>

#include "qv_log.h"
#include "qv_orva_filter.h"

namespace {

const char kJumpByTime[] = "COrvaFilter::jumpByTime";
const char kSetReadSpeed[] = "COrvaFilter::setReadSpeed";
const char kAdjustSpeed[] = "COrvaFilter::adjustSpeed";
const char kStepPlay[] = "COrvaFilter::stepPlay";
const char kPausePlay[] = "COrvaFilter::pausePlay";

// A speed change makes at most this many FastPlay/SlowPlay calls, so a
// library that keeps refusing cannot hold the host's thread.
const int kMaxSpeedAttempts = 10;

}  // namespace

// Gives the position as a whole percentage in text form; out is left untouched on failure.
std::uint32_t COrvaFilter::getPlayPos(std::string& out) {
  if (!canServe(ORVA_OP_PLAY_POSITION) || m_playing == 0 || m_portOpened == 0) {
    return QV_ERR_FAILED;
  }
  const tagOrvaInterface& t = portInterface();
  const std::int32_t port = m_orvaPort.load(std::memory_order_relaxed);
  // The total is asked for once and then kept. jumpByTime depends on it, so a position query must
  // have succeeded in getting the total before a seek can work.
  if (m_fileTotalTime == 0) {
    m_fileTotalTime = t.ORVA_FILTER_GetTotalTime(port);
    if (m_fileTotalTime == 0) return QV_ERR_FAILED;
  }
  // 64-bit product: a long file's time times 100 does not fit 32 bits.
  const std::int64_t percent =
      static_cast<std::int64_t>(t.ORVA_FILTER_GetPlayTime(port)) * 100 / m_fileTotalTime;
  // The division drops the fraction: 45500 of 60000 gives 75.
  out = std::to_string(static_cast<std::uint32_t>(percent));
  return QV_OK;
}

// Positions are percentages, so the end is always 100, whatever the file's length and even with no
// file open.
std::uint32_t COrvaFilter::getTotalPos(std::string& out) {
  out = "100";
  return QV_OK;
}

// Turns a percentage in text form into a time in the library's own unit, the one getPlayPos read
// the total in.
std::uint32_t COrvaFilter::jumpByTime(const std::string& value) {
  if (!canServe(ORVA_OP_SEEK)) return QV_ERR_SEEK;
  const tagOrvaInterface& t = portInterface();
  const PortTag tag(m_portId);
  if (m_playing == 0 || m_portOpened == 0) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED, "[%s] %s file play not start.", kJumpByTime,
               tag.c_str());
    return QV_ERR_FAILED;
  }
  // The total is learnt by getPlayPos; a seek does not ask for it.
  if (m_fileTotalTime == 0) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED, "[%s] %s not get file total time.", kJumpByTime,
               tag.c_str());
    return QV_ERR_FAILED;
  }

  long percent = ORVA_atol(value.c_str());
  // Values out of range are clamped with a warning, not refused: -5 seeks to 0 and 130 to 100.
  // With a total of 40000000, 75 percent makes the product 3000000000, beyond a signed 32-bit
  // integer, and the time 30000000.
  if (percent < 0) {
    FILTER_LOG(QV_LOG_WARNING, QV_ERR_FAILED,
               "[%s] %s jump value %ld is less than value %ld, jump to head.", kJumpByTime,
               tag.c_str(), percent, 0L);
    percent = 0;
  } else if (percent > 100) {
    FILTER_LOG(QV_LOG_WARNING, QV_ERR_FAILED,
               "[%s] %s jump value %ld is larger than total value %ld, jump to tail.", kJumpByTime,
               tag.c_str(), percent, 100L);
    percent = 100;
  }
  // 64-bit product; with the percent clamped the quotient fits the total's type.
  const std::int32_t time =
      static_cast<std::int32_t>(static_cast<std::int64_t>(m_fileTotalTime) * percent / 100);

  FILTER_LOG(QV_LOG_PROGRESS, 0,
             "[%s] %s ORVA_FILTER_SetPlayTime begin, jump time is %ld, file total time is %ld.",
             kJumpByTime, tag.c_str(), static_cast<long>(time), static_cast<long>(m_fileTotalTime));
  if (!t.ORVA_FILTER_SetPlayTime(m_orvaPort.load(std::memory_order_relaxed), time)) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_SEEK,
               "[%s] %s ORVA_FILTER_SetPlayTime failed, error code is %ld.", kJumpByTime,
               tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
    return QV_ERR_SEEK;
  }
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_SetPlayTime end.", kJumpByTime, tag.c_str());
  return QV_OK;
}

// The row found for the host's code supplies the action, the step count for Adjust and the state
// to record afterwards. An unknown code is refused before the library or m_speedState is touched.
std::uint32_t COrvaFilter::setReadSpeed(std::uint32_t speed) {
  const PortTag tag(m_portId);
  const tagQvSpeedCode* row = qvFindSpeedCode(speed);
  if (row == nullptr) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED, "[%s] %s play speed %d not supported.", kSetReadSpeed,
               tag.c_str(), static_cast<int>(speed));
    return QV_ERR_FAILED;
  }
  std::uint32_t r = QV_OK;
  switch (row->action) {
    case tagQvSpeedAction::Step:
      r = stepPlay();
      break;
    case tagQvSpeedAction::Pause:
      r = pausePlay(1);
      break;
    case tagQvSpeedAction::Adjust:
      // The sign of steps gives the direction: above zero leads to FastPlay calls, below zero to
      // SlowPlay calls.
      r = adjustSpeed(row->steps);
      break;
    case tagQvSpeedAction::Normal:
      // Returns at once because normalSpeed sets m_speedState itself, and only on success; going
      // on would overwrite it with the row's state even after a failure.
      return normalSpeed();
  }

  // The library may be half-way anywhere after a failure, so the state
  // follows the request either way.
  m_speedState = row->stateAfter;
  if (r != QV_OK) {
    FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s set play speed %d failed.", kSetReadSpeed, tag.c_str(),
               static_cast<int>(speed));
    return r;
  }
  return QV_OK;
}

// Back to normal speed: from a changed speed by Play, from a pause by
// Resume; the state changes only when that succeeds.
std::uint32_t COrvaFilter::normalSpeed() {
  const PortTag tag(m_portId);
  // Play is called on a port that is already playing; here it serves to drop the speed steps made
  // by adjustSpeed.
  if (m_speedState == tagQvSpeedState::Changed) {
    if (!canServe(ORVA_OP_NORMAL_SPEED)) return QV_ERR_FAILED;
    const tagOrvaInterface& t = portInterface();
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Play begin.", kSetReadSpeed, tag.c_str());
    if (!t.ORVA_FILTER_Play(m_orvaPort.load(std::memory_order_relaxed), m_playWnd)) {
      FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED, "[%s] %s ORVA_FILTER_Play failed, error code is %ld.",
                 kSetReadSpeed, tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      return QV_ERR_FAILED;
    }
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Play end.", kSetReadSpeed, tag.c_str());
    m_speedState = tagQvSpeedState::Normal;
    return QV_OK;
  }
  // pausePlay does not touch m_speedState, so the change to Normal is made here once the resume
  // has succeeded.
  if (m_speedState == tagQvSpeedState::Paused) {
    const std::uint32_t r = pausePlay(0);
    if (r != QV_OK) {
      FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s pause play failed.", kSetReadSpeed, tag.c_str());
      return r;
    }
    m_speedState = tagQvSpeedState::Normal;
  }
  // Neither changed nor paused means there is nothing to undo, and the request succeeds without a
  // library call.
  return QV_OK;
}

// Asks the library for a single OneByOne step. The new speed state is recorded by setReadSpeed,
// not here.
std::uint32_t COrvaFilter::stepPlay() {
  if (!canServe(ORVA_OP_STEP)) return QV_ERR_FAILED;
  const tagOrvaInterface& t = portInterface();
  const PortTag tag(m_portId);
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OneByOne begin.", kStepPlay, tag.c_str());
  if (!t.ORVA_FILTER_OneByOne(m_orvaPort.load(std::memory_order_relaxed))) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
               "[%s] %s ORVA_FILTER_OneByOne failed, error code is %ld.", kStepPlay, tag.c_str(),
               static_cast<long>(t.ORVA_FILTER_GetLastErr()));
    return QV_ERR_FAILED;
  }
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OneByOne end.", kStepPlay, tag.c_str());
  return QV_OK;
}

// Non-zero pauses and 0 resumes. m_speedState is left to the callers, since adjustSpeed resumes
// only as a step on the way to another speed.
std::uint32_t COrvaFilter::pausePlay(std::int32_t pause) {
  if (!canServe(ORVA_OP_PAUSE)) return QV_ERR_FAILED;
  const tagOrvaInterface& t = portInterface();
  const PortTag tag(m_portId);
  const std::int32_t port = m_orvaPort.load(std::memory_order_relaxed);
  if (pause != 0) {
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Pause begin.", kPausePlay, tag.c_str());
    if (!t.ORVA_FILTER_Pause(port)) {
      FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                 "[%s] %s ORVA_FILTER_Pause failed, pause state is %lu and error code is %ld.",
                 kPausePlay, tag.c_str(), static_cast<unsigned long>(pause),
                 static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      return QV_ERR_FAILED;
    }
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Pause end.", kPausePlay, tag.c_str());
    return QV_OK;
  }
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Resume begin.", kPausePlay, tag.c_str());
  if (!t.ORVA_FILTER_Resume(port)) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
               "[%s] %s ORVA_FILTER_Resume failed, pause state is %lu and error code is %ld.",
               kPausePlay, tag.c_str(), 0UL, static_cast<long>(t.ORVA_FILTER_GetLastErr()));
    return QV_ERR_FAILED;
  }
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Resume end.", kPausePlay, tag.c_str());
  return QV_OK;
}

// The speed reached is not remembered: every change starts again from
// normal play and counts its steps from there.
std::uint32_t COrvaFilter::adjustSpeed(std::int32_t level) {
  if (!canServe(ORVA_OP_CHANGE_SPEED)) return QV_ERR_FAILED;
  const tagOrvaInterface& t = portInterface();
  const PortTag tag(m_portId);
  const std::int32_t port = m_orvaPort.load(std::memory_order_relaxed);
  // This is still the state from before the current request. A paused port is resumed before Play
  // and the speed calls.
  if (m_speedState == tagQvSpeedState::Paused) {
    const std::uint32_t r = pausePlay(0);
    if (r != QV_OK) {
      FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s resume play failed.", kAdjustSpeed, tag.c_str());
      return QV_ERR_FAILED;
    }
  }

  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Play begin.", kAdjustSpeed, tag.c_str());
  // Play sets the starting point for the count below; without it, steps left from an earlier
  // change would add to the new ones.
  if (!t.ORVA_FILTER_Play(port, m_playWnd)) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED, "[%s] %s ORVA_FILTER_Play failed, error code is %ld.",
               kAdjustSpeed, tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
    return QV_ERR_FAILED;
  }
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Play end.", kAdjustSpeed, tag.c_str());

  // Counts the steps the library has accepted since Play, positive for faster and negative for
  // slower.
  std::int32_t current = 0;
  // Level 0 is normal speed, which Play alone has reached. The loop would also return QV_OK for
  // it, after one idle round.
  if (level == 0) return QV_OK;
  // Refused calls use up attempts as well. Level 2 needs two rounds, or three if one call is
  // refused; a level more than 10 steps away cannot be reached.
  for (int attempt = 0; attempt < kMaxSpeedAttempts; ++attempt) {
    if (level > current) {
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_FastPlay begin.", kAdjustSpeed,
                 tag.c_str());
      if (t.ORVA_FILTER_FastPlay(port)) {
        ++current;
      } else {
        // A refusal is only logged; current stays as it is, so the next round tries the same step
        // again.
        FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                   "[%s] %s ORVA_FILTER_FastPlay failed, error code is %ld.", kAdjustSpeed,
                   tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      }
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_FastPlay end.", kAdjustSpeed,
                 tag.c_str());
    } else if (level < current) {
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_SlowPlay begin.", kAdjustSpeed,
                 tag.c_str());
      // For level -2 this runs twice, taking current from 0 to -1 and then to -2.
      if (t.ORVA_FILTER_SlowPlay(port)) {
        --current;
      } else {
        FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                   "[%s] %s ORVA_FILTER_SlowPlay failed, error code is %ld.", kAdjustSpeed,
                   tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      }
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_SlowPlay end.", kAdjustSpeed,
                 tag.c_str());
    }
    // Tested after the step, so a level reached on the tenth attempt still counts as success.
    if (current == level) return QV_OK;
  }
  // The steps accepted so far are not taken back; the next adjustSpeed starts over with Play.
  FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED, "[%s] %s adjust to speed %ld failed.", kAdjustSpeed,
             tag.c_str(), static_cast<long>(level));
  return QV_ERR_FAILED;
}
