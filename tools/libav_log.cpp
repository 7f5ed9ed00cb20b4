#include "libav_log.h"

#include <cstdarg>
#include <string>

#include "host/qv_common.h"

extern "C" {
#include <libavutil/log.h>
}

namespace qvplay {

namespace {

// Lines come in pieces (a prefix, then the text); each thread builds its own.
thread_local std::string t_pending;
thread_local int t_printPrefix = 1;

const char* levelName(int level) {
  return level <= AV_LOG_ERROR ? "error" : level <= AV_LOG_WARNING ? "warning" : "info";
}

void onLibavLog(void* avcl, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  char piece[1024];
  av_log_format_line2(avcl, level, format, args, piece, sizeof piece, &t_printPrefix);
  t_pending += piece;
  if (t_pending.empty() || t_pending.back() != '\n') return;
  t_pending.pop_back();
  if (!t_pending.empty()) {
    // Errors of FFmpeg's are warnings here: qvplay reports what they lead to.
    const tagQvLogLevel ours = level <= AV_LOG_ERROR ? QV_LOG_WARNING : QV_LOG_PROGRESS;
    CQVWriteLog::writeLog(ours, 0, 0, "ffmpeg", 0, "ffmpeg %s: %s", levelName(level),
                          t_pending.c_str());
  }
  t_pending.clear();
}

}  // namespace

void routeLibavLog() { av_log_set_callback(&onLibavLog); }

}  // namespace qvplay
