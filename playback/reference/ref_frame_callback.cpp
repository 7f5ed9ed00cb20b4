#include "ref_frame_callback.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <thread>
#include <utility>

#include "orva_reference.h"
#include "ref_common.h"
#include "ref_pages.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace orva_ref {

namespace {

// The I420 copies handed to the callbacks of every port. A copy lives only
// while its callback runs, so the ports share a few instead of keeping one
// each (3 MiB at 1080p): at most one per processor, since no more callbacks
// copy at once than there are processors to run them. A delivery waits for
// a copy when all are out, or when memory for one more is short; with
// none out and no memory it throws bad_alloc, which stops the port's play
// with the memory error. A copy not taken for kIdleCopy goes back, so the
// copies follow the callbacks that run together now, not the most that
// ever did; each is pages of its own, so what goes back leaves the process.
class SharedPictures {
 public:
  static constexpr std::chrono::seconds kIdleCopy{30};

  SharedPictures() : limit_(std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

  PageBlock Take(std::size_t size) {
    MutexLock lock(mu_);
    for (;;) {
      while (free_.empty() && out_ >= limit_) returned_.Wait(mu_);
      PageBlock picture;
      if (!free_.empty()) {
        picture = std::move(free_.back().picture);
        free_.pop_back();
      }
      if (picture.size() < size) picture = PageBlock(size);
      try {
        free_.reserve(limit_);  // so that Give cannot fail
        if (picture) {
          ++out_;
          return picture;
        }
      } catch (const std::bad_alloc&) {
      }
      if (out_ == 0) throw std::bad_alloc();
      returned_.Wait(mu_);
    }
  }

  void Release() {
    MutexLock lock(mu_);
    std::vector<Idle>().swap(free_);
  }

  void Give(PageBlock picture) {
    {
      MutexLock lock(mu_);
      --out_;
      const auto now = std::chrono::steady_clock::now();
      free_.push_back(Idle{std::move(picture), now});
      // Taken last in, first out: the longest idle are at the front.
      std::size_t idle = 0;
      while (now - free_[idle].since >= kIdleCopy) ++idle;
      free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(idle));
    }
    returned_.NotifyOne();
  }

 private:
  struct Idle {
    PageBlock picture;
    std::chrono::steady_clock::time_point since;
  };
  const std::size_t limit_;
  Mutex mu_;
  CondVar returned_;
  std::vector<Idle> free_ REF_GUARDED_BY(mu_);
  std::size_t out_ REF_GUARDED_BY(mu_) = 0;
};

SharedPictures& Pictures() {
  static NoDestructor<SharedPictures> pictures;
  return *pictures;
}

}  // namespace

void ReleaseSharedPictures() { Pictures().Release(); }

void FrameCallbackSlot::Set(ORVA_DecVideoCallBack callback, QvUserValue user) {
  RecursiveMutexLock lock(mu_);
  callback_ = callback;
  user_ = user;
  active_.store(callback != nullptr, std::memory_order_release);
}

bool FrameCallbackSlot::CopyI420(const AVFrame* frame, std::uint8_t* picture, int size) {
  if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
    return av_image_copy_to_buffer(picture, size, frame->data, frame->linesize, AV_PIX_FMT_YUV420P,
                                   frame->width, frame->height, 1) >= 0;
  }
  SwsContext* sws =
      scaler_.Get(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                  frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR);
  if (sws == nullptr) return false;
  std::uint8_t* planes[4];
  int strides[4];
  av_image_fill_arrays(planes, strides, picture, AV_PIX_FMT_YUV420P, frame->width, frame->height,
                       1);
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  return true;
}

void FrameCallbackSlot::Deliver(const AVFrame* frame, std::int64_t time_ms, int frame_rate,
                                std::uint32_t number) {
  if (!active()) return;
  RecursiveMutexLock lock(mu_);
  if (callback_ == nullptr) return;
  const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, frame->width, frame->height, 1);
  if (size <= 0) return;
  struct Lent {
    PageBlock picture;
    ~Lent() { Pictures().Give(std::move(picture)); }
  } lent{Pictures().Take(static_cast<std::size_t>(size))};
  auto* picture = static_cast<std::uint8_t*>(lent.picture.data());
  if (!CopyI420(frame, picture, size)) return;
  tagOrvaVideoFrame record{};
  record.word[ORVA_REF_FRAME_DATA] = reinterpret_cast<QvFrameWord>(picture);
  record.word[ORVA_REF_FRAME_SIZE] = static_cast<QvFrameWord>(size);
  record.word[ORVA_REF_FRAME_WIDTH] = static_cast<QvFrameWord>(frame->width);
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
