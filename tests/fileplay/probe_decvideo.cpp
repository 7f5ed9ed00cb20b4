// A scripted library whose decoded-video registration a test can drive by
// hand: it keeps the last callback it was given (a null one does not
// remove it, as a library with frames still in flight would behave) and
// calls it with any frame pointer and user value, null ones included.
// Built from the scripted library with its own registration left out.
#include <atomic>
#include <cstdint>
#include <thread>

#include "host/orva_interface.h"

#if defined(_WIN32)
#define PROBE_EXPORT __declspec(dllexport)
#else
#define PROBE_EXPORT __attribute__((visibility("default")))
#endif

namespace {
std::atomic<ORVA_DecVideoCallBack> g_callback{nullptr};
}  // namespace

extern "C" {

PROBE_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_SetDecVideoCallBack(std::int32_t /*port*/,
                                                                 ORVA_DecVideoCallBack callback,
                                                                 QvUserValue /*user*/) {
  if (callback != nullptr) g_callback.store(callback);
  return 1;
}

// Calls the kept callback on a thread of its own with a frame of `words`
// (11 of them; null passes a null frame) and `user`, and waits for it.
// -1 when no callback was ever registered.
PROBE_EXPORT int fileplay_probe_deliver(const std::uintptr_t* words, std::uintptr_t user) {
  const ORVA_DecVideoCallBack callback = g_callback.load();
  if (callback == nullptr) return -1;
  tagOrvaVideoFrame frame = {};
  if (words != nullptr) {
    for (int i = 0; i < ORVA_VIDEO_FRAME_WORDS; ++i) frame.word[i] = words[i];
  }
  const tagOrvaVideoFrame* passed = words != nullptr ? &frame : nullptr;
  std::thread decoder([callback, passed, user] { callback(0, passed, user, 0); });
  decoder.join();
  return 0;
}

PROBE_EXPORT void fileplay_probe_forget() { g_callback.store(nullptr); }

}  // extern "C"
