/*
 * Writes FFmpeg's messages at warning level or worse, and the library's own lines, to stderr or a
 * file named in the environment. Both kinds meet in one function that applies a shared token
 * bucket and writes under a single mutex, so lines from different threads don't mix. Installing
 * picks the destination before hooking FFmpeg; removing unhooks first, then reports lines still
 * uncounted and closes the file.
 */
#include "ref_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ref_common.h"
#include "ref_mutex.h"

extern "C" {
#include <libavutil/log.h>
}

namespace orva_ref {

namespace {

// Where the log goes; guarded by `mu`. Never destroyed (see NoDestructor).
struct LogState {
  Mutex mu;
  std::FILE* out REF_GUARDED_BY(mu) = nullptr;
  bool own_file REF_GUARDED_BY(mu) = false;  // opened here (not stderr)
  bool installed REF_GUARDED_BY(mu) = false;
  LogLimiter limiter REF_GUARDED_BY(mu){ORVA_REF_LOG_BURST, ORVA_REF_LOG_PER_SECOND};
};

LogState& State() {
  static NoDestructor<LogState> state;
  return *state;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WriteLeftOut(std::FILE* out, std::uint64_t left_out) {
  if (left_out == 0) return;
  std::fprintf(out, "orva_reference: %llu lines left out\n",
               static_cast<unsigned long long>(left_out));
}

void Write(const char* prefix, const char* text) {
  LogState& state = State();
  MutexLock lock(state.mu);
  if (state.out == nullptr) return;
  std::uint64_t left_out = 0;
  if (!state.limiter.Take(NowMs(), &left_out)) return;
  WriteLeftOut(state.out, left_out);
  std::size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  std::fprintf(state.out, "%s%.*s\n", prefix, static_cast<int>(length), text);
  std::fflush(state.out);
}

// A context only this library logs with: FFmpeg hands it to whichever
// callback is installed, so the library can tell whether that is its own.
AVClass ProbeClass() {
  AVClass probe{};
  probe.class_name = "orva_reference";
  probe.item_name = av_default_item_name;
  probe.version = LIBAVUTIL_VERSION_INT;
  return probe;
}
const AVClass kProbeClass = ProbeClass();
struct ProbeContext {
  const AVClass* av_class = &kProbeClass;
};
ProbeContext g_probe;
// Per thread, since av_log runs the callback on the calling thread: a probe sees only its own
// answer.
REF_THREAD_LOCAL bool t_probe_seen = false;

void Callback(void* context, int level, const char* format, va_list args) {
  // Must come before the level test, which would drop the probe because it is logged at trace
  // level.
  if (context == &g_probe) {
    t_probe_seen = true;
    return;
  }
  if (level > AV_LOG_WARNING) return;
  LogState& state = State();
  {
    // Released before formatting; Write locks again and rechecks the destination, which may have
    // gone meanwhile.
    MutexLock lock(state.mu);
    if (state.out == nullptr) return;  // quiet: not even formatted
  }
  char line[1024];
  // FFmpeg may log one line in several calls; this remembers whether the last piece ended its
  // line, separately for each thread.
  REF_THREAD_LOCAL int print_prefix = 1;
  av_log_format_line2(context, level, format, args, line, sizeof(line), &print_prefix);
  if (line[0] == '\0' || (line[0] == '\n' && line[1] == '\0')) return;
  Write("ffmpeg: ", line);
}

bool OwnCallbackInstalled() {
  t_probe_seen = false;
  av_log(&g_probe, AV_LOG_TRACE, "%s", "");
  return t_probe_seen;
}

}  // namespace

void LogLine(const char* text) { Write("orva_reference: ", text); }

void LogEscapedException() {
  char line[80];
  std::snprintf(line, sizeof line, "a library thread ended on an exception (code %d)",
                static_cast<int>(ErrorOfCurrentException()));
  LogLine(line);
}

bool LogLimiter::Take(std::int64_t now_ms, std::uint64_t* left_out) {
  // The first call adds nothing, as the bucket starts full. At 2 lines a second, 250 ms add 0.5
  // token, so fractions build up until a whole one is there.
  if (last_ms_ >= 0 && now_ms > last_ms_) {
    tokens_ += static_cast<double>(now_ms - last_ms_) * per_second_ / 1000.0;
    if (tokens_ > burst_) tokens_ = burst_;
  }
  last_ms_ = now_ms;
  if (tokens_ < 1) {
    ++refused_;
    return false;
  }
  tokens_ -= 1;
  *left_out = refused_;
  refused_ = 0;
  return true;
}

std::uint64_t LogLimiter::TakeRefused() {
  const std::uint64_t refused = refused_;
  refused_ = 0;
  return refused;
}

void InstallLog() {
  // Raw FFmpeg output asked for: its own callback stays.
  if (EnvFlag("ORVA_REFERENCE_FFMPEG_LOG")) return;
  LogState& state = State();
  {
    MutexLock lock(state.mu);
    const char* target = std::getenv("ORVA_REFERENCE_LOG");
    state.out = nullptr;
    state.own_file = false;
    if (target != nullptr && std::strcmp(target, "stderr") == 0) {
      state.out = stderr;
    } else if (target != nullptr && target[0] != '\0') {
      state.out = std::fopen(target, "a");
      // A failed open leaves both fields unset: the log stays quiet and there is nothing to close.
      state.own_file = state.out != nullptr;
    }
    state.limiter = LogLimiter(ORVA_REF_LOG_BURST, ORVA_REF_LOG_PER_SECOND);
    state.installed = true;
  }
  // Done even without a destination, which is what silences FFmpeg's default output.
  av_log_set_callback(Callback);
}

void RemoveLog() {
  LogState& state = State();
  {
    MutexLock lock(state.mu);
    // Stays false when InstallLog left FFmpeg's own callback in place, so nothing is undone then.
    if (!state.installed) return;
    state.installed = false;
  }
  // FFmpeg cannot say which callback was there before: its default comes
  // back, unless someone installed another one since.
  if (OwnCallbackInstalled()) av_log_set_callback(av_log_default_callback);
  // A callback still running on another thread waits here or finds no destination afterwards, so
  // it can't write to the closed file.
  MutexLock lock(state.mu);
  if (state.out != nullptr) {
    WriteLeftOut(state.out, state.limiter.TakeRefused());
    std::fflush(state.out);
  }
  if (state.own_file) std::fclose(state.out);
  state.out = nullptr;
  state.own_file = false;
}

}  // namespace orva_ref
