// The codes a filter of this framework answers with, as a host sees them:
// result codes of the filter operations, the notifications a snapshot series
// sends to the splitter run-info callback, and the speed codes of
// CIMediaOperate::setReadSpeed. Data only; nothing here depends on a filter.
#ifndef QV_RESULT_CODES_H
#define QV_RESULT_CODES_H

#include <cstddef>
#include <cstdint>

// Result codes (also the code argument of log lines).
enum : std::uint32_t {
  QV_OK = 0,
  QV_ERR_FAILED = 1,         // a library call failed, a function is missing, not started
  QV_ERR_INVALID_PARAM = 2,  // null callback, null frame or user value
  QV_ERR_SERIES_TIMER = 10107,
  QV_ERR_PICTURE_DIR = 10421,
  QV_ERR_FILE_NOT_STARTED = 14308,  // file play not started; library not bound at a stream start
  QV_NO_PACKET_DELIVERED = 14316,   // readDataPacket's normal result
  QV_ERR_SEEK = 14411,
  QV_SNATCH_NO_CAPACITY = 14500,    // the picture's file system is full
  QV_SNATCH_RETRY = 14501,          // no picture now; a series goes on
  QV_ERR_STREAM_START = 14604,      // packet without data, or stream functions missing
  QV_PACKET_TAKEN = 14607,          // onceParse's normal result
  QV_ERR_RECORD_RUNNING = 14610,    // a local record is already running
  QV_ERR_NO_RECORD = 14612,         // log code only
  QV_ERR_OUTPUT_NOT_READY = 14613,  // the source output processor does not start
  QV_STUB_DECODER_OP_D = 14711,
  QV_ERR_NO_DECODED_FRAMES = 14718,  // the decoded-video callback cannot be registered
  QV_STUB_RENDER_OP_D = 14719,
  QV_ERR_SERIES_RUNNING = 14814,
  QV_ERR_NO_SERIES = 14816,  // log code only
  QV_STUB_RENDER_OP_C = 14817,
  QV_ERR_PICTURE_FORMAT = 14954,
  QV_PICTURE_NOT_TAKEN = 14965,  // also: no adapter for a listed port (log code)
  QV_SNATCH_IGNORE = 14966,      // a run the series should not count
  QV_ERR_LOST_RATE_READ = 15052,
  QV_ERR_LOST_RATE_RESET = 15053,
  QV_ERR_SOUND = 15059,
  QV_STUB_SPLITTER_INFO = 15065,
};

// Notification codes of a snapshot series (splitter run-info callback).
enum : std::uint32_t {
  QV_SERIES_RETRY = 16,        // a picture attempt gave QV_SNATCH_RETRY
  QV_SERIES_NO_CAPACITY = 17,  // no disk capacity; the series ends
  QV_SERIES_FAILED = 19,       // a picture failed; the series ends
  QV_SERIES_FINISHED = 20,     // the requested number of pictures was taken
};

// What a speed code asks of a port.
enum class tagQvSpeedAction : std::int32_t {
  Step,    // one frame, then stepping
  Pause,   // hold the picture
  Normal,  // back to normal speed (from a pause or a changed speed)
  Adjust,  // normal play, then `steps` speed steps (negative: slower)
};

// Where a port's speed stands after a speed code.
enum class tagQvSpeedState : std::int32_t {
  Normal,   // normal play
  Paused,   // held by a pause
  Changed,  // stepping, or faster or slower than normal
};

struct tagQvSpeedCode {
  std::uint32_t code;
  tagQvSpeedAction action;
  std::int32_t steps;          // speed steps for Adjust, 0 otherwise
  tagQvSpeedState stateAfter;  // the port's speed state afterwards
  const char* name;            // what a host shows for it
};

// Every speed code setReadSpeed supports; any other code is refused.
inline constexpr tagQvSpeedCode kQvSpeedCodes[] = {
    {0, tagQvSpeedAction::Step, 0, tagQvSpeedState::Changed, "step"},
    {2, tagQvSpeedAction::Pause, 0, tagQvSpeedState::Paused, "pause"},
    {10, tagQvSpeedAction::Adjust, -2, tagQvSpeedState::Changed, "slower by two steps"},
    {11, tagQvSpeedAction::Adjust, -1, tagQvSpeedState::Changed, "slower by one step"},
    {12, tagQvSpeedAction::Normal, 0, tagQvSpeedState::Normal, "normal"},
    {13, tagQvSpeedAction::Adjust, 1, tagQvSpeedState::Changed, "faster by one step"},
    {14, tagQvSpeedAction::Adjust, 2, tagQvSpeedState::Changed, "faster by two steps"},
    {15, tagQvSpeedAction::Adjust, 3, tagQvSpeedState::Changed, "faster by three steps"},
    {16, tagQvSpeedAction::Adjust, 4, tagQvSpeedState::Changed, "faster by four steps"},
};

// The row of `code`, or null for a code that is not supported.
constexpr const tagQvSpeedCode* qvFindSpeedCode(std::uint32_t code) {
  for (const tagQvSpeedCode& row : kQvSpeedCodes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

#endif  // QV_RESULT_CODES_H
