// The 29 exported functions of the playback contract, each a thin guard
// around its implementation in ref_ports.cpp: no exception leaves the
// library, and the result is the contract's one-byte truth value.
#include <new>
#include <type_traits>

#include "orva_reference.h"
#include "ref_common.h"
#include "ref_ports.h"

namespace {

// Runs one implementation call and turns its result into ORVA_BOOL. On success or a plain false it
// leaves the thread's last error alone, so a call that returns false has to record its own code,
// as Fail does; only an exception gets its code here. Each lambda is passed as its own type, so no
// wrapper has to be allocated outside the try block.
template <typename Call>
ORVA_BOOL Guard(Call call) {
  try {
    return call() ? 1 : 0;
  } catch (...) {
    // ErrorOfCurrentException rethrows, so it has to run inside this handler; with no exception
    // being handled, the rethrow would end the process. A std::bad_alloc, for example, is recorded
    // as ORVA_REF_ERR_NO_MEMORY and the host gets 0.
    orva_ref::SetLastError(orva_ref::ErrorOfCurrentException());
    return 0;
  }
}

// Counterpart of Guard for exports that return a number: the value passes through unchanged, and
// on_error takes its place after an exception.
template <typename Call>
std::int32_t GuardValue(Call call, std::int32_t on_error) {
  try {
    return call();
  } catch (...) {
    orva_ref::SetLastError(orva_ref::ErrorOfCurrentException());
    return on_error;
  }
}

}  // namespace

using std::int32_t;
using std::uint32_t;

// Needs no guard, as it only reads a thread-local integer. Reading does not clear the code, and
// the host has to ask on the thread whose call failed: another thread sees its own value.
ORVA_REFERENCE_EXPORT int32_t ORVA_CALL ORVA_FILTER_GetLastErr() { return orva_ref::LastError(); }

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Init() {
  return Guard([] { return orva_ref::Init(); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Cleanup() {
  return Guard([] { return orva_ref::Cleanup(); });
}

ORVA_REFERENCE_EXPORT int32_t ORVA_CALL ORVA_FILTER_GetPort() {
  // With -1 an exception cannot be mistaken for port 0; PlayerThreadPort uses the same value for
  // no port.
  return GuardValue([] { return orva_ref::GetPort(); }, -1);
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_FreePort(int32_t port) {
  return Guard([=] { return orva_ref::FreePort(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Play(int32_t port, QvWindowHandle wnd) {
  return Guard([=] { return orva_ref::Play(port, wnd); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Stop(int32_t port) {
  return Guard([=] { return orva_ref::Stop(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_OpenStream(int32_t port) {
  return Guard([=] { return orva_ref::OpenStream(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_InputData(int32_t port,
                                                                const unsigned char* data,
                                                                uint32_t length) {
  // The capture copies the pointer and the length, not the bytes, so the host's buffer has to stay
  // valid until this call returns. The lambda runs before Guard returns, on the host's thread.
  return Guard([=] { return orva_ref::InputData(port, data, length); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_CloseStream(int32_t port) {
  return Guard([=] { return orva_ref::CloseStream(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_OpenFile(int32_t port, const char* path) {
  return Guard([=] { return orva_ref::OpenFile(port, path); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_CloseFile(int32_t port) {
  return Guard([=] { return orva_ref::CloseFile(port); });
}

ORVA_REFERENCE_EXPORT int32_t ORVA_CALL ORVA_FILTER_GetTotalTime(int32_t port) {
  // The value alone does not tell an exception from a result of 0; the exception also sets the
  // thread's last error.
  return GuardValue([=] { return orva_ref::GetTotalTime(port); }, 0);
}

ORVA_REFERENCE_EXPORT int32_t ORVA_CALL ORVA_FILTER_GetPlayTime(int32_t port) {
  return GuardValue([=] { return orva_ref::GetPlayTime(port); }, 0);
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_SetPlayTime(int32_t port, int32_t time) {
  return Guard([=] { return orva_ref::SetPlayTime(port, time); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_PlaySound(int32_t port) {
  return Guard([=] { return orva_ref::PlaySound(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_StopSound(int32_t port) {
  return Guard([=] { return orva_ref::StopSound(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_SetVolume(int32_t port, int32_t volume) {
  return Guard([=] { return orva_ref::SetVolume(port, volume); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_StartRecord(int32_t port, const char* path) {
  return Guard([=] { return orva_ref::StartRecord(port, path); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_StopRecord(int32_t port) {
  return Guard([=] { return orva_ref::StopRecord(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Snatch(int32_t port, const char* path,
                                                             int32_t type) {
  return Guard([=] { return orva_ref::Snatch(port, path, type); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_FastPlay(int32_t port) {
  return Guard([=] { return orva_ref::FastPlay(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_SlowPlay(int32_t port) {
  return Guard([=] { return orva_ref::SlowPlay(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_OneByOne(int32_t port) {
  return Guard([=] { return orva_ref::OneByOne(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Pause(int32_t port) {
  return Guard([=] { return orva_ref::Pause(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Resume(int32_t port) {
  return Guard([=] { return orva_ref::Resume(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_GetLostPacketRate(int32_t port,
                                                                        uint32_t* lost,
                                                                        uint32_t* total) {
  return Guard([=] { return orva_ref::GetLostPacketRate(port, lost, total); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_ResetLostPacketRate(int32_t port) {
  return Guard([=] { return orva_ref::ResetLostPacketRate(port); });
}

ORVA_REFERENCE_EXPORT ORVA_BOOL ORVA_CALL
ORVA_FILTER_SetDecVideoCallBack(int32_t port, ORVA_DecVideoCallBack callback, QvUserValue user) {
  return Guard([=] { return orva_ref::SetDecVideoCallBack(port, callback, user); });
}

// Needs no guard: the setter only clamps and stores an atomic. A host passing -2 gets 0, FFmpeg's
// automatic choice.
ORVA_REFERENCE_EXPORT void orva_reference_set_decoder_threads(int threads) {
  orva_ref::SetDecoderThreads(threads);
}

ORVA_REFERENCE_EXPORT std::int32_t orva_reference_live_delay_ms(std::int32_t port) {
  return orva_ref::LiveDelayMs(port);
}

// Every export has exactly the signature of the contract's table.
#define ORVA_CHECK_SIGNATURE(name, required)                                                \
  static_assert(std::is_same<decltype(&ORVA_FILTER_##name), PFN_ORVA_FILTER_##name>::value, \
                "ORVA_FILTER_" #name " must match PFN_ORVA_FILTER_" #name);
// Expands to one static_assert per entry of the list, whatever its required value, so a listed
// function that is not declared above, or one that differs even in int32_t against uint32_t, stops
// the build. The two orva_reference_ functions lack the ORVA_FILTER_ prefix the macro adds and are
// not checked here.
ORVA_FUNCTION_LIST(ORVA_CHECK_SIGNATURE)
#undef ORVA_CHECK_SIGNATURE
