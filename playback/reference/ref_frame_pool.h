// The pictures of one video decoder, from a pool of the player's own
// (FFmpeg's AVBufferPool, as its default allocator uses): when the first
// picture's size is known, the pool takes at once as many pictures as the
// decoder and the player hold together, so that memory a port lacks shows
// at its first picture, not in the middle of play; later pictures reuse
// them. A picture the reserve does not cover is added to the pool. An
// allocation that fails is remembered: FFmpeg only reports it as a broken
// slice, and the player would decode on without pictures.
//
// Pictures added beyond the reserve (a burst, a decoder that held more for
// a while) go back once the pool has needed no new one for kIdleSurplus:
// the pool starts again from a fresh reserve, and the pictures still out
// go with their last user. Large planes are whole pages of their own, so
// what goes back leaves the process; otherwise a port's memory would grow
// with every rare burst over hours of play.
//
// The decoder calls the pool on its own threads; the pool outlives the
// decoder, and the pictures outlive the pool (each holds its buffers).
#ifndef ORVA_REF_FRAME_POOL_H
#define ORVA_REF_FRAME_POOL_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <utility>

#include "ref_mutex.h"
#include "ref_pages.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

namespace orva_ref {

// A block held for a port from Play until its pictures take its place.
using StartReserve = PageBlock;

// A block the size of what a port's pictures took last in this process
// (three 1080p pictures before any port took its own) and the decoder's
// memory beside them, null when memory is short. Ports that start together then cannot all pass
// Play and all fail at their first picture: each holds its share from the start.
StartReserve TakeStartReserve();

class FramePool {
 public:
  // `player_frames`: pictures the player holds besides the decoder's own
  // (its queue and the one shown).
  // `reserve`: the port's block from Play, given back when the pictures
  // are taken (or with the pool).
  static constexpr std::chrono::seconds kIdleSurplus{30};
  using Clock = std::chrono::steady_clock;
  FramePool(int player_frames, StartReserve reserve, Clock::time_point (*now)() = &Clock::now)
      : player_frames_(player_frames), now_(now), start_reserve_(std::move(reserve)) {}
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // Before avcodec_open2: the decoder's pictures come from the pool (a
  // decoder that cannot take them keeps FFmpeg's own allocator).
  void Attach(AVCodecContext* ctx);
  // Gives the start reserve back (media without video).
  void DropStartReserve();

  // A picture could not be had since the decoder opened.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Bytes of the pictures the pool has taken for the current size.
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Times the pool gave its surplus back.
  int trims() const { return trims_.load(std::memory_order_relaxed); }
  // Memory for one more picture (or 1 MiB before the first) can be had
  // now: asked when the decoder gave no picture for a packet, since FFmpeg
  // drops a picture whose side tables it cannot allocate without an error.
  bool RoomForPicture() const;

 private:
  static constexpr int kPlanes = 4;

  static int GetBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);
  static AVBufferRef* Allocate(void* opaque, std::size_t size);
  int Get(AVCodecContext* ctx, AVFrame* frame);
  // New pools for pictures of the frame's size and format, and the reserve
  // taken from them; false when the format is not one the pool lays out.
  bool ConfigureLocked(AVCodecContext* ctx, const AVFrame& frame) REF_REQUIRES(mu_);
  // Pools for the planes of plane_bytes_; false when one cannot be had.
  bool NewPlanesLocked() REF_REQUIRES(mu_);
  bool ReserveLocked(int count) REF_REQUIRES(mu_);
  void ReleaseLocked() REF_REQUIRES(mu_);
  // Fresh pools with their reserve in place of pools that grew past it and
  // have not grown for kIdleSurplus; the old ones stay where the reserve
  // cannot be had.
  void TrimSurplusLocked(Clock::time_point now) REF_REQUIRES(mu_);

  const int player_frames_;
  Clock::time_point (*const now_)();
  Mutex mu_;
  StartReserve start_reserve_ REF_GUARDED_BY(mu_);
  int width_ REF_GUARDED_BY(mu_) = 0;
  int height_ REF_GUARDED_BY(mu_) = 0;
  int format_ REF_GUARDED_BY(mu_) = -1;
  bool own_layout_ REF_GUARDED_BY(mu_) = false;  // else FFmpeg's allocator
  int linesize_[kPlanes] REF_GUARDED_BY(mu_) = {};
  std::size_t plane_bytes_[kPlanes] REF_GUARDED_BY(mu_) = {};
  AVBufferPool* planes_[kPlanes] REF_GUARDED_BY(mu_) = {};
  int reserve_count_ REF_GUARDED_BY(mu_) = 0;
  std::size_t reserve_bytes_ REF_GUARDED_BY(mu_) = 0;
  // When the pool last took a picture beyond those it had.
  Clock::time_point grown_at_ REF_GUARDED_BY(mu_);
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> picture_bytes_{0};
  std::atomic<int> trims_{0};
};

}  // namespace orva_ref

#endif  // ORVA_REF_FRAME_POOL_H
