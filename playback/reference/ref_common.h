// Small helpers shared by every part of the reference library: the calling
// thread's last error and the process-wide settings read at Init.
#ifndef ORVA_REF_COMMON_H
#define ORVA_REF_COMMON_H

#include <cstdint>
#include <string>

#include "orva_reference.h"

namespace orva_ref {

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

}  // namespace orva_ref

#endif  // ORVA_REF_COMMON_H
