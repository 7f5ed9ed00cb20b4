#include "ref_frame_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

#include "ref_common.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace orva_ref {

namespace {
// Room FFmpeg's own pool adds to each plane: a decoder may read a little
// past a plane's end, and the plane's start is aligned inside it.
constexpr std::size_t kPlanePadding = 16 + 64 - 1;

void UnmapPlane(void* opaque, std::uint8_t* data) {
  UnmapPages(data, reinterpret_cast<std::uintptr_t>(opaque));
}

// A plane, whole pages of its own when large. Not cleared (a reused picture
// holds old pixels anyway): a picture's pages become resident when a
// decode first writes them, so a reserved picture that a queue seldom
// needs holds address space, not memory.
AVBufferRef* NewPlane(std::size_t size) {
  if (size < kMappedBlockBytes) return av_buffer_alloc(size);
  void* block = MapPages(size);
  if (block == nullptr) return nullptr;
  AVBufferRef* buffer = av_buffer_create(static_cast<std::uint8_t*>(block), size, &UnmapPlane,
                                         reinterpret_cast<void*>(std::uintptr_t{size}), 0);
  if (buffer == nullptr) UnmapPages(block, size);
  return buffer;
}

// What the last pool took (see TakeStartReserve); three 1080p pictures
// before any.
std::atomic<std::size_t> g_typical_bytes{3 * (1920 * 1088 * 3 / 2 + 3 * kPlanePadding)};

// Held while a pool trades its start reserve for its pictures, so that
// another port's trade cannot take the reserve in between.
Mutex& TradeMutex() {
  static NoDestructor<Mutex> mu;
  return *mu;
}
}  // namespace

StartReserve TakeStartReserve() {
  // The pictures, and half as much again for what the decoder takes beside
  // them when they come (FFmpeg's side tables and slice buffers: ~40% of
  // the pictures at 1080p), or ports that pass Play together all fail there.
  const std::size_t pictures = g_typical_bytes.load(std::memory_order_relaxed);
  return StartReserve(pictures + pictures / 2);
}

void FramePool::DropStartReserve() {
  MutexLock lock(mu_);
  start_reserve_.reset();
}

FramePool::~FramePool() {
  MutexLock lock(mu_);
  ReleaseLocked();
}

void FramePool::Attach(AVCodecContext* ctx) {
  if (ctx->codec == nullptr || (ctx->codec->capabilities & AV_CODEC_CAP_DR1) == 0) return;
  ctx->opaque = this;
  ctx->get_buffer2 = &FramePool::GetBuffer;
}

int FramePool::GetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
  FramePool* self = static_cast<FramePool*>(ctx->opaque);
  const int result = self->Get(ctx, frame);
  if (result == AVERROR(EINVAL)) return avcodec_default_get_buffer2(ctx, frame, flags);
  return result;
}

AVBufferRef* FramePool::Allocate(void* opaque, std::size_t size) {
  AVBufferRef* buffer = NewPlane(size);
  if (buffer != nullptr) {
    static_cast<FramePool*>(opaque)->bytes_.fetch_add(size, std::memory_order_relaxed);
  }
  return buffer;
}

void FramePool::ReleaseLocked() {
  for (AVBufferPool*& pool : planes_) av_buffer_pool_uninit(&pool);
  bytes_.store(0, std::memory_order_relaxed);
}

bool FramePool::ConfigureLocked(AVCodecContext* ctx, const AVFrame& frame) {
  ReleaseLocked();
  width_ = frame.width;
  height_ = frame.height;
  format_ = frame.format;
  own_layout_ = false;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL |
                                         AV_PIX_FMT_FLAG_BITSTREAM)) != 0) {
    return false;
  }
  // The decoder's padded size, and lines widened until each meets its
  // plane's alignment, as FFmpeg lays its own pictures out.
  int w = frame.width;
  int h = frame.height;
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(ctx, &w, &h, align);
  for (;;) {
    if (av_image_fill_linesizes(linesize_, static_cast<AVPixelFormat>(frame.format), w) < 0) {
      return false;
    }
    bool aligned = true;
    for (int i = 0; i < kPlanes; ++i) aligned &= align[i] <= 0 || linesize_[i] % align[i] == 0;
    if (aligned) break;
    w += w & ~(w - 1);
  }
  std::ptrdiff_t lines[kPlanes];
  std::size_t sizes[kPlanes] = {};
  for (int i = 0; i < kPlanes; ++i) lines[i] = linesize_[i];
  if (av_image_fill_plane_sizes(sizes, static_cast<AVPixelFormat>(frame.format), h, lines) < 0) {
    return false;
  }
  std::size_t picture = 0;
  for (int i = 0; i < kPlanes; ++i) {
    plane_bytes_[i] = sizes[i] > 0 ? sizes[i] + kPlanePadding : 0;
    picture += plane_bytes_[i];
  }
  picture_bytes_.store(picture, std::memory_order_relaxed);
  if (!NewPlanesLocked()) return false;
  own_layout_ = true;
  // What the decoder keeps (references, reordering, the picture it
  // decodes into, one more for each frame thread) and what the player
  // holds besides.
  const int frame_threads =
      (ctx->active_thread_type & FF_THREAD_FRAME) != 0 ? std::max(ctx->thread_count, 1) - 1 : 0;
  reserve_count_ = std::max(ctx->refs, 1) + ctx->has_b_frames + frame_threads + player_frames_;
  // One picture more stays free for the ports already playing.
  MutexLock trade(TradeMutex());
  start_reserve_.reset();
  if (!ReserveLocked(reserve_count_) || !RoomForPicture()) {
    // What was taken goes back before the next port trades; a later
    // picture configures again.
    ReleaseLocked();
    width_ = 0;
    return false;
  }
  g_typical_bytes.store(bytes(), std::memory_order_relaxed);
  reserve_bytes_ = bytes();
  grown_at_ = now_();
  return true;
}

bool FramePool::NewPlanesLocked() {
  for (int i = 0; i < kPlanes && plane_bytes_[i] > 0; ++i) {
    planes_[i] = av_buffer_pool_init2(plane_bytes_[i], this, &FramePool::Allocate, nullptr);
    if (planes_[i] == nullptr) return false;
  }
  return true;
}

void FramePool::TrimSurplusLocked(Clock::time_point now) {
  grown_at_ = now;
  AVBufferPool* old[kPlanes];
  std::copy(std::begin(planes_), std::end(planes_), std::begin(old));
  std::fill(std::begin(planes_), std::end(planes_), nullptr);
  const std::size_t old_bytes = bytes();
  bytes_.store(0, std::memory_order_relaxed);
  MutexLock trade(TradeMutex());
  if (!NewPlanesLocked() || !ReserveLocked(reserve_count_) || !RoomForPicture()) {
    ReleaseLocked();
    std::copy(std::begin(old), std::end(old), std::begin(planes_));
    bytes_.store(old_bytes, std::memory_order_relaxed);
    return;
  }
  // The free pictures go now, those still out with their last user.
  for (AVBufferPool*& pool : old) av_buffer_pool_uninit(&pool);
  reserve_bytes_ = bytes();
  trims_.fetch_add(1, std::memory_order_relaxed);
}

bool FramePool::RoomForPicture() const {
  return MemoryAvailable(
      std::max<std::size_t>(picture_bytes_.load(std::memory_order_relaxed), 1 << 20));
}

bool FramePool::ReserveLocked(int count) {
  AVBufferRef* taken[kPlanes][32] = {};
  count = std::min(count, 32);
  bool ok = true;
  for (int n = 0; n < count && ok; ++n) {
    for (int i = 0; i < kPlanes && planes_[i] != nullptr; ++i) {
      taken[i][n] = av_buffer_pool_get(planes_[i]);
      ok &= taken[i][n] != nullptr;
    }
  }
  // Back into the pool, which keeps them for the pictures to come.
  for (auto& plane : taken) {
    for (AVBufferRef*& buffer : plane) av_buffer_unref(&buffer);
  }
  return ok;
}

int FramePool::Get(AVCodecContext* ctx, AVFrame* frame) {
  MutexLock lock(mu_);
  if (frame->width != width_ || frame->height != height_ || frame->format != format_) {
    if (!ConfigureLocked(ctx, *frame) && own_layout_) {
      failed_.store(true, std::memory_order_release);
      return AVERROR(ENOMEM);
    }
  }
  if (!own_layout_) return AVERROR(EINVAL);  // FFmpeg's allocator takes it
  // The clock is read only while the pool holds a surplus or has just grown.
  if (bytes() > reserve_bytes_) {
    const Clock::time_point now = now_();
    if (now - grown_at_ >= kIdleSurplus) TrimSurplusLocked(now);
  }
  const std::size_t had = bytes();
  for (int i = 0; i < kPlanes && planes_[i] != nullptr; ++i) {
    frame->buf[i] = av_buffer_pool_get(planes_[i]);
    if (frame->buf[i] == nullptr) {
      for (int j = 0; j < i; ++j) av_buffer_unref(&frame->buf[j]);
      failed_.store(true, std::memory_order_release);
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = linesize_[i];
  }
  frame->extended_data = frame->data;
  if (bytes() != had) grown_at_ = now_();
  return 0;
}

}  // namespace orva_ref
