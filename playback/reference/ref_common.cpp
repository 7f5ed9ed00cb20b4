/*
 * Holds the thread-local error and port plus the process-wide decoder thread count. Failing paths
 * write the error, and an export's catch block gets its code from ErrorOfCurrentException, which
 * rethrows what is being handled. The thread count is a lone relaxed atomic that orders no other
 * data.
 */
#include "ref_common.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "ref_pages.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace orva_ref {

namespace {
REF_THREAD_LOCAL std::int32_t t_last_error = ORVA_REF_OK;
REF_THREAD_LOCAL std::int32_t t_player_port = -1;
std::atomic<int> g_decoder_threads{1};
}  // namespace

void SetLastError(std::int32_t code) { t_last_error = code; }

std::int32_t LastError() { return t_last_error; }

void SetPlayerThreadPort(std::int32_t port) { t_player_port = port; }

std::int32_t PlayerThreadPort() { return t_player_port; }

int DecoderThreads() { return g_decoder_threads.load(std::memory_order_relaxed); }

void SetDecoderThreads(int threads) {
  g_decoder_threads.store(threads < 0 ? 0 : threads, std::memory_order_relaxed);
}

bool EnvFlag(const char* name) {
  const char* value = std::getenv(name);
  // The comparison is exact, so "0" gives false while "00" or "false" gives true.
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::string AvErrorText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof(text));
  return text;
}

// The temporary block is freed before the return, so true is a snapshot: another thread may take
// the memory right after.
bool MemoryAvailable(std::size_t bytes) { return static_cast<bool>(PageBlock(bytes)); }

std::int32_t ErrorOfCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ORVA_REF_ERR_NO_MEMORY;
  } catch (const std::system_error& e) {
    // std::thread reports a thread it could not make as EAGAIN.
    const std::error_code code = e.code();
    const bool memory =
        code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory;
    return memory ? ORVA_REF_ERR_NO_MEMORY : ORVA_REF_ERR_INTERNAL;
  } catch (...) {
    return ORVA_REF_ERR_INTERNAL;
  }
}

}  // namespace orva_ref
