// Small helpers shared by every part of the reference library: the calling
// thread's last error and the process-wide settings read at Init.
#ifndef ORVA_REF_COMMON_H
#define ORVA_REF_COMMON_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "orva_reference.h"

// The library's thread-local variables. On ELF systems they sit in the
// static TLS block every thread gets with its stack: a module opened with
// dlopen has its other TLS allocated on a thread's first use, and glibc
// aborts the process when that allocation fails (at the memory edge, on
// any thread that calls in).
#if defined(_WIN32)
#define REF_THREAD_LOCAL thread_local
#else
#define REF_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
#endif

namespace orva_ref {

// Storage for a process-wide object that is built on first use and never
// destroyed. Static destructors of a library a host opened run at exit
// before the host's own teardown (which may still call Cleanup or FreePort),
// and port threads may still run while exit() does: no global state of the
// library may be gone then. The object must release its heap memory itself
// when the library is cleaned up, or it leaks once the library is unloaded.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// The last failure on the calling thread, as GetLastErr reports it.
void SetLastError(std::int32_t code);
std::int32_t LastError();

// Records `code` for the calling thread and returns false, so that a failing
// path reads `return Fail(ORVA_REF_ERR_...)`.
inline bool Fail(std::int32_t code) {
  SetLastError(code);
  return false;
}

// The port whose player owns the calling thread, -1 on any other thread.
// Calls that wait for a port's threads refuse to run on them.
void SetPlayerThreadPort(std::int32_t port);
std::int32_t PlayerThreadPort();

// Decoder threads for new players (0 = FFmpeg's automatic choice).
int DecoderThreads();
void SetDecoderThreads(int threads);

// True when the environment variable is set to something other than "" / "0".
bool EnvFlag(const char* name);

// FFmpeg's message for an AVERROR code.
std::string AvErrorText(int err);

// Memory the ports already playing may still need now and then (packets,
// FFmpeg's small buffers) stays free: Play starts a port only while this
// much more can be had (its first picture keeps one picture more free).
constexpr std::size_t kStartMarginBytes = 4u << 20;
// True when `bytes` can be allocated now (taken and given back at once).
bool MemoryAvailable(std::size_t bytes);

// The error code for the exception being handled (call inside a catch):
// ORVA_REF_ERR_NO_MEMORY when memory or a thread could not be had, else
// ORVA_REF_ERR_INTERNAL.
std::int32_t ErrorOfCurrentException();

}  // namespace orva_ref

#endif  // ORVA_REF_COMMON_H
