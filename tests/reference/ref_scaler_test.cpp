// The scaler behind the window output and the frame callback's I420 copy:
// one context per conversion for as long as the conversion stays the same,
// also for the formats swscale renames inside its context (BGR0, the J
// formats), and pictures identical to a context made afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ref_render.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace orva_ref {
namespace {

constexpr int kSrcW = 64;
constexpr int kSrcH = 36;

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// A picture with a gradient in every plane, so a wrong conversion shows.
Frame Picture(AVPixelFormat format, int width, int height) {
  Frame frame(av_frame_alloc());
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  for (int plane = 0; plane < 4 && frame->data[plane] != nullptr; ++plane) {
    const int rows =
        plane == 1 || plane == 2 ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
    for (int y = 0; y < rows; ++y) {
      std::uint8_t* row =
          frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
      for (int x = 0; x < frame->linesize[plane]; ++x) {
        row[x] = static_cast<std::uint8_t>(16 + (x * 3 + y * 5 + plane * 40) % 200);
      }
    }
  }
  return frame;
}

// The picture `ctx` makes of `src` at dst_w x dst_h in `dst`, packed.
std::vector<std::uint8_t> Scale(SwsContext* ctx, const AVFrame* src, int dst_w, int dst_h,
                                AVPixelFormat dst) {
  Frame out = Picture(dst, dst_w, dst_h);
  sws_scale(ctx, src->data, src->linesize, 0, src->height, out->data, out->linesize);
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(av_image_get_buffer_size(dst, dst_w, dst_h, 1)));
  av_image_copy_to_buffer(bytes.data(), static_cast<int>(bytes.size()), out->data, out->linesize,
                          dst, dst_w, dst_h, 1);
  return bytes;
}

std::vector<std::uint8_t> FreshScale(const AVFrame* src, int dst_w, int dst_h, AVPixelFormat dst,
                                     int flags) {
  SwsContext* ctx = sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format),
                                   dst_w, dst_h, dst, flags, nullptr, nullptr, nullptr);
  EXPECT_NE(ctx, nullptr);
  if (ctx == nullptr) return {};
  std::vector<std::uint8_t> bytes = Scale(ctx, src, dst_w, dst_h, dst);
  sws_freeContext(ctx);
  return bytes;
}

struct Conversion {
  AVPixelFormat src;
  AVPixelFormat dst;
  int dst_w;
  int dst_h;
};

class ScalerTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(ScalerTest, OneContextPerConversionWithTheFreshContextsPictures) {
  const Conversion c = GetParam();
  Frame src = Picture(c.src, kSrcW, kSrcH);
  ASSERT_TRUE(src);
  const std::vector<std::uint8_t> expected =
      FreshScale(src.get(), c.dst_w, c.dst_h, c.dst, SWS_BILINEAR);
  ASSERT_FALSE(expected.empty());

  CachedScaler scaler;
  for (int frame = 0; frame < 5; ++frame) {
    SwsContext* ctx = scaler.Get(kSrcW, kSrcH, c.src, c.dst_w, c.dst_h, c.dst, SWS_BILINEAR);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Scale(ctx, src.get(), c.dst_w, c.dst_h, c.dst), expected) << "frame " << frame;
  }
  EXPECT_EQ(scaler.builds(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ScalerTest,
                         ::testing::Values(
                             // The depth-24 window's format, which swscale keeps as BGRA.
                             Conversion{AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR0, 320, 180},
                             Conversion{AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_BGR0, 320, 180},
                             Conversion{AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB565LE, 100, 50},
                             Conversion{AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA, kSrcW, kSrcH},
                             // The frame callback's I420 copy of full-range pictures.
                             Conversion{AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P, kSrcW, kSrcH},
                             Conversion{AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV420P, kSrcW, kSrcH}));

TEST(CachedScalerTest, EachChangeBuildsANewContextThatScalesAsAFreshOne) {
  Frame small = Picture(AV_PIX_FMT_YUV420P, kSrcW, kSrcH);
  Frame large = Picture(AV_PIX_FMT_YUV420P, 2 * kSrcW, 2 * kSrcH);
  Frame full = Picture(AV_PIX_FMT_YUVJ420P, kSrcW, kSrcH);
  struct Step {
    const AVFrame* src;
    int dst_w;
    int dst_h;
    AVPixelFormat dst;
    int flags;
    std::uint64_t builds;  // after the step
  };
  const Step steps[] = {
      {small.get(), 320, 180, AV_PIX_FMT_BGR0, SWS_BILINEAR, 1},
      {small.get(), 320, 180, AV_PIX_FMT_BGR0, SWS_BILINEAR, 1},
      {small.get(), 400, 180, AV_PIX_FMT_BGR0, SWS_BILINEAR, 2},  // window wider
      {small.get(), 400, 200, AV_PIX_FMT_BGR0, SWS_BILINEAR, 3},  // window taller
      {large.get(), 400, 200, AV_PIX_FMT_BGR0, SWS_BILINEAR, 4},  // picture larger
      {full.get(), 400, 200, AV_PIX_FMT_BGR0, SWS_BILINEAR, 5},   // picture full range
      {full.get(), 400, 200, AV_PIX_FMT_RGB0, SWS_BILINEAR, 6},   // other visual
      {full.get(), 400, 200, AV_PIX_FMT_RGB0, SWS_BICUBIC, 7},    // other filter
      {full.get(), 400, 200, AV_PIX_FMT_RGB0, SWS_BICUBIC, 7},
      {small.get(), 320, 180, AV_PIX_FMT_BGR0, SWS_BILINEAR, 8},  // back to the first
  };
  CachedScaler scaler;
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(index++);
    const AVPixelFormat src_format = static_cast<AVPixelFormat>(s.src->format);
    SwsContext* ctx =
        scaler.Get(s.src->width, s.src->height, src_format, s.dst_w, s.dst_h, s.dst, s.flags);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(scaler.builds(), s.builds);
    EXPECT_EQ(Scale(ctx, s.src, s.dst_w, s.dst_h, s.dst),
              FreshScale(s.src, s.dst_w, s.dst_h, s.dst, s.flags));
  }
}

TEST(CachedScalerTest, ARefusedConversionGivesNullAndTheNextGoodOneWorks) {
  Frame src = Picture(AV_PIX_FMT_YUV420P, kSrcW, kSrcH);
  CachedScaler scaler;
  ASSERT_NE(scaler.Get(kSrcW, kSrcH, AV_PIX_FMT_YUV420P, 320, 180, AV_PIX_FMT_BGR0, SWS_BILINEAR),
            nullptr);
  // A window format the renderer does not know, and a zero-sized window.
  EXPECT_EQ(scaler.Get(kSrcW, kSrcH, AV_PIX_FMT_YUV420P, 320, 180, AV_PIX_FMT_NONE, SWS_BILINEAR),
            nullptr);
  EXPECT_EQ(scaler.Get(kSrcW, kSrcH, AV_PIX_FMT_YUV420P, 0, 180, AV_PIX_FMT_BGR0, SWS_BILINEAR),
            nullptr);
  SwsContext* ctx =
      scaler.Get(kSrcW, kSrcH, AV_PIX_FMT_YUV420P, 320, 180, AV_PIX_FMT_BGR0, SWS_BILINEAR);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(scaler.builds(), 2u);
  EXPECT_EQ(Scale(ctx, src.get(), 320, 180, AV_PIX_FMT_BGR0),
            FreshScale(src.get(), 320, 180, AV_PIX_FMT_BGR0, SWS_BILINEAR));
}

}  // namespace
}  // namespace orva_ref
