/*
 * Turns a shown frame into tightly packed I420 in a reused buffer, describes it in a table of
 * words and passes that to the host. The atomic flag lets Deliver skip the lock and the copy while
 * no callback is set. The callback pointer itself is read only under the lock, so it and its user
 * value always belong together.
 */
#include "ref_frame_callback.h"

#include "orva_reference.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace orva_ref {

void FrameCallbackSlot::Set(ORVA_DecVideoCallBack callback, QvUserValue user) {
  RecursiveMutexLock lock(mu_);
  callback_ = callback;
  user_ = user;
  active_.store(callback != nullptr, std::memory_order_release);
}

bool FrameCallbackSlot::CopyI420(const AVFrame* frame) {
  // Alignment 1 leaves no padding between rows: a 4x2 picture takes 8 + 2 + 2 = 12 bytes.
  const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, frame->width, frame->height, 1);
  if (size <= 0) return false;
  picture_.resize(static_cast<std::size_t>(size));
  // YUVJ420P has the same plane layout and differs only in sample range, so its values are copied
  // unconverted.
  if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
    return av_image_copy_to_buffer(picture_.data(), size, frame->data, frame->linesize,
                                   AV_PIX_FMT_YUV420P, frame->width, frame->height, 1) >= 0;
  }
  SwsContext* sws =
      scaler_.Get(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                  frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR);
  if (sws == nullptr) return false;
  std::uint8_t* planes[4];
  int strides[4];
  av_image_fill_arrays(planes, strides, picture_.data(), AV_PIX_FMT_YUV420P, frame->width,
                       frame->height, 1);
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  return true;
}

void FrameCallbackSlot::Deliver(const AVFrame* frame, std::int64_t time_ms, int frame_rate,
                                std::uint32_t number) {
  if (!active()) return;
  RecursiveMutexLock lock(mu_);
  // Set may have cleared the callback between the check of active() and the lock.
  if (callback_ == nullptr || !CopyI420(frame)) return;
  tagOrvaVideoFrame record{};
  // The next delivery overwrites this buffer, so the host must copy what it wants to keep.
  record.word[ORVA_REF_FRAME_DATA] = reinterpret_cast<QvFrameWord>(picture_.data());
  record.word[ORVA_REF_FRAME_SIZE] = picture_.size();
  record.word[ORVA_REF_FRAME_WIDTH] = static_cast<QvFrameWord>(frame->width);
  // The stride equals the width because the copy is packed.
  record.word[ORVA_REF_FRAME_STRIDE] = static_cast<QvFrameWord>(frame->width);
  record.word[ORVA_REF_FRAME_HEIGHT] = static_cast<QvFrameWord>(frame->height);
  record.word[ORVA_REF_FRAME_FORMAT] = ORVA_REF_PIXEL_I420;
  record.word[ORVA_REF_FRAME_TIMESTAMP] = static_cast<QvFrameWord>(time_ms);
  record.word[ORVA_REF_FRAME_NUMBER] = number;
  record.word[ORVA_REF_FRAME_KEY] = frame->key_frame ? 1 : 0;
  record.word[ORVA_REF_FRAME_RESERVED] = 0;
  record.word[ORVA_REF_FRAME_RATE] = static_cast<QvFrameWord>(frame_rate);
  callback_(0, &record, user_, 0);
}

}  // namespace orva_ref
