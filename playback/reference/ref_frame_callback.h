// The decoded-video callback of a port: builds the frame record (layout in
// orva_reference.h) with an I420 copy of the picture and calls the host.
// The copies are shared by all ports: one is held only while a callback
// runs (ref_frame_callback.cpp).
// Deliver runs on the port's presentation thread and holds the slot's lock
// during the call, so once Set returns the old callback is never called
// again; the lock is recursive, so the callback may call Set itself.
#ifndef ORVA_REF_FRAME_CALLBACK_H
#define ORVA_REF_FRAME_CALLBACK_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "host/orva_interface.h"
#include "ref_mutex.h"
#include "ref_render.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace orva_ref {

class FrameCallbackSlot {
 public:
  FrameCallbackSlot() = default;
  FrameCallbackSlot(const FrameCallbackSlot&) = delete;
  FrameCallbackSlot& operator=(const FrameCallbackSlot&) = delete;

  void Set(ORVA_DecVideoCallBack callback, QvUserValue user);
  bool active() const { return active_.load(std::memory_order_acquire); }

  // One shown frame: its time in ms, the stream's frame rate and the count
  // of frames shown since Play (1 for the first).
  void Deliver(const AVFrame* frame, std::int64_t time_ms, int frame_rate, std::uint32_t number);

 private:
  bool CopyI420(const AVFrame* frame, std::uint8_t* picture, int size) REF_REQUIRES(mu_);

  std::atomic<bool> active_{false};
  RecursiveMutex mu_;
  ORVA_DecVideoCallBack callback_ REF_GUARDED_BY(mu_) = nullptr;
  QvUserValue user_ REF_GUARDED_BY(mu_) = 0;
  CachedScaler scaler_ REF_GUARDED_BY(mu_);
};

// Frees the shared I420 copies (the last Cleanup: no port delivers).
void ReleaseSharedPictures();

}  // namespace orva_ref

#endif  // ORVA_REF_FRAME_CALLBACK_H
