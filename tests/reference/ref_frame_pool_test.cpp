// The decoder's picture pool on its own, asked for pictures as the H.264
// decoder asks: a surplus taken in a burst goes back once the pool has
// been idle long enough, pictures still out when it goes stay whole, and
// a pool that keeps growing keeps what it took. Its reserve counts the
// decoder's frame threads.
#include "ref_frame_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace orva_ref {
namespace {

using namespace std::chrono_literals;

// The pool's clock, moved by the tests.
FramePool::Clock::time_point g_now{};
FramePool::Clock::time_point Now() { return g_now; }

class Decoder {
 public:
  // One slice thread by default, as a live stream's decoder.
  explicit Decoder(FramePool* pool, int threads = 1, int thread_type = FF_THREAD_SLICE) {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ctx_->thread_count = threads;
    ctx_->thread_type = thread_type;
    pool->Attach(ctx_);
    EXPECT_EQ(avcodec_open2(ctx_, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr), 0);
  }
  ~Decoder() { avcodec_free_context(&ctx_); }

  // A picture as the decoder takes it, every plane written to the end.
  AVFrame* Take(int width, int height) {
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    EXPECT_EQ(ctx_->get_buffer2(ctx_, frame, 0), 0);
    Write(frame, 0x5A);
    return frame;
  }
  static void Write(AVFrame* frame, int value) {
    for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i] != nullptr; ++i) {
      std::memset(frame->buf[i]->data, value, frame->buf[i]->size);
    }
  }

 private:
  AVCodecContext* ctx_ = nullptr;
};

void Free(std::vector<AVFrame*>& frames) {
  for (AVFrame*& frame : frames) av_frame_free(&frame);
  frames.clear();
}

struct PictureSize {
  int width;
  int height;  // planes from the C heap at 320x240, whole pages at 1280x720
};

class FramePoolTest : public ::testing::TestWithParam<PictureSize> {};

TEST_P(FramePoolTest, GivesABurstsSurplusBackOnceIdle) {
  const PictureSize size = GetParam();
  FramePool pool(2, StartReserve(), &Now);
  Decoder decoder(&pool);
  std::vector<AVFrame*> frames{decoder.Take(size.width, size.height)};
  const std::size_t reserved = pool.bytes();
  ASSERT_GT(reserved, 0u);
  // A burst: more out at once than the reserve holds.
  for (int i = 0; i < 5; ++i) frames.push_back(decoder.Take(size.width, size.height));
  const std::size_t grown = pool.bytes();
  EXPECT_GT(grown, reserved);
  // Two stay out while the surplus goes, and stay whole.
  AVFrame* kept[2] = {frames[0], frames[1]};
  frames.erase(frames.begin(), frames.begin() + 2);
  Free(frames);
  g_now += FramePool::kIdleSurplus - 1s;
  frames.push_back(decoder.Take(size.width, size.height));
  EXPECT_EQ(pool.trims(), 0);
  EXPECT_EQ(pool.bytes(), grown);
  av_frame_free(&frames.back());
  frames.pop_back();
  g_now += 1s;
  frames.push_back(decoder.Take(size.width, size.height));
  EXPECT_EQ(pool.trims(), 1);
  EXPECT_EQ(pool.bytes(), reserved);
  for (AVFrame* frame : kept) Decoder::Write(frame, 0xA5);
  for (AVFrame*& frame : kept) av_frame_free(&frame);
  // The fresh reserve serves the pictures that follow without growing.
  for (int i = 0; i < 2; ++i) frames.push_back(decoder.Take(size.width, size.height));
  EXPECT_EQ(pool.bytes(), reserved);
  Free(frames);
}

TEST_P(FramePoolTest, KeepsWhatAPoolStillGrowingTook) {
  const PictureSize size = GetParam();
  FramePool pool(2, StartReserve(), &Now);
  Decoder decoder(&pool);
  std::vector<AVFrame*> frames;
  // Bursts closer together than the idle time: each one grows the pool.
  for (int burst = 1; burst <= 3; ++burst) {
    for (int i = 0; i < 3 + burst; ++i) frames.push_back(decoder.Take(size.width, size.height));
    Free(frames);
    g_now += FramePool::kIdleSurplus / 2;
  }
  const std::size_t grown = pool.bytes();
  ASSERT_GT(grown, 0u);
  for (int i = 0; i < 6; ++i) frames.push_back(decoder.Take(size.width, size.height));
  EXPECT_EQ(pool.trims(), 0);
  EXPECT_EQ(pool.bytes(), grown);
  Free(frames);
}

TEST_P(FramePoolTest, ReservesAPictureForEachFrameThread) {
  const PictureSize size = GetParam();
  FramePool slices(2, StartReserve(), &Now);
  FramePool frames(2, StartReserve(), &Now);
  Decoder one(&slices);
  Decoder four(&frames, 4, FF_THREAD_FRAME);
  AVFrame* a = one.Take(size.width, size.height);
  AVFrame* b = four.Take(size.width, size.height);
  // One reference and two for the player; three more for the other threads.
  EXPECT_EQ(frames.bytes(), 2 * slices.bytes());
  av_frame_free(&a);
  av_frame_free(&b);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramePoolTest,
                         ::testing::Values(PictureSize{320, 240}, PictureSize{1280, 720}),
                         [](const ::testing::TestParamInfo<PictureSize>& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace orva_ref
