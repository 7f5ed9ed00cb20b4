// The library's log (orva_reference.h, "Log"): FFmpeg's messages go through
// it, quiet unless a destination is asked for, rate-limited when one is.
// FFmpeg's log callback is process-wide: InstallLog at the first Init puts
// the library's in place, RemoveLog at the last Cleanup takes it out again.
// Both run under the library's life lock; the callback runs on any thread.
#ifndef ORVA_REF_LOG_H
#define ORVA_REF_LOG_H

#include <cstdarg>
#include <cstdint>

namespace orva_ref {

void InstallLog();
void RemoveLog();

// One line of the library's own, "orva_reference: TEXT", under the same
// destination and rate limit as FFmpeg's lines.
void LogLine(const char* text);
// Inside a catch at a thread's edge: the line that tells a thread ended
// on an exception, with the error code it maps to.
void LogEscapedException();

// Decides which lines pass the rate limit: a burst of `burst` lines, then
// `per_second` a second. Not synchronised.
class LogLimiter {
 public:
  LogLimiter(int burst, int per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}
  // True when a line at `now_ms` may be written; *left_out then holds the
  // lines refused since the last one written.
  bool Take(std::int64_t now_ms, std::uint64_t* left_out);
  // The lines refused since the last one written; counts from 0 again.
  std::uint64_t TakeRefused();

 private:
  int burst_;
  int per_second_;
  double tokens_;
  std::int64_t last_ms_ = -1;
  std::uint64_t refused_ = 0;
};

}  // namespace orva_ref

#endif  // ORVA_REF_LOG_H
