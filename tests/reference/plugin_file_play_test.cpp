// File play of a real clip through the module: the picture in the host's
// window, positions in percent, the speed codes, and the decoded frames as
// the host's callback receives them.
#include <gtest/gtest.h>

#include <thread>

#include "plugin_ref_support.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

class PluginFilePlayTest : public PluginRefTest {};

TEST_F(PluginFilePlayTest, TheHostWindowShowsTheDecodedPicture) {
  // Larger than the clip: the picture is scaled into the window.
  TestWindow window(800, 450);
  ASSERT_NO_FATAL_FAILURE(StartFile(ClipPath(Clip::kMp4), window.id()));
  ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(2), 0u);
  const std::size_t frames = HostFrames::Size();
  ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(0), 0u);  // a stepped frame is always drawn
  ASSERT_EQ(HostFrames::Size(), frames + 1);
  const long shown = HostFrames::LastTimestamp();
  const Rgb screen = window.Capture();
  EXPECT_LT(MaxCellDifference(screen, ReferenceFrame(ClipPath(Clip::kMp4), shown)), 12.0)
      << "frame at " << shown << " ms";
  Rgb black = screen;
  std::fill(black.pixels.begin(), black.pixels.end(), 0);
  EXPECT_GT(MaxCellDifference(screen, black), 100.0) << "nothing was drawn";
}

TEST_F(PluginFilePlayTest, SeekPauseStepAndFastPlayMoveThePosition) {
  TestWindow window(640, 360);
  ASSERT_NO_FATAL_FAILURE(StartFile(ClipPath(Clip::kMp4), window.id()));
  CIMediaOperate* media = I<CIMediaOperate>();
  std::string total;
  ASSERT_EQ(media->getTotalPos(total), 0u);
  EXPECT_EQ(total, "100");
  // The first getPlayPos learns the file's length; only then can it seek.
  ASSERT_GE(PlayPercent(), 0);
  ASSERT_LT(PlayPercent(), 10);
  ASSERT_EQ(media->jumpByTime("50"), 0u);
  EXPECT_NEAR(PlayPercent(), 50, 1);

  // Paused: neither the position nor the frames move.
  ASSERT_EQ(media->setReadSpeed(2), 0u);
  const long held = PlayPercent();
  const std::size_t frames = HostFrames::Size();
  const long held_at = HostFrames::LastTimestamp();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(PlayPercent(), held);
  EXPECT_EQ(HostFrames::Size(), frames);

  // Each step shows exactly the next frame and stays paused.
  for (int step = 1; step <= 3; ++step) {
    ASSERT_EQ(media->setReadSpeed(0), 0u);
    EXPECT_EQ(HostFrames::Size(), frames + step);
    EXPECT_EQ(HostFrames::LastTimestamp(), held_at + step * kClipFrameMs);
  }
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(HostFrames::Size(), frames + 3);

  // Four steps faster: the second half of the clip in well under its 5 s.
  ASSERT_EQ(media->setReadSpeed(16), 0u);
  const long last = (kClipFrames - 1) * kClipFrameMs;
  EXPECT_TRUE(WaitFor([&] { return HostFrames::LastTimestamp() == last; }, milliseconds(4000)))
      << HostFrames::LastTimestamp() << " ms";
  EXPECT_EQ(PlayPercent(), 99);
}

TEST_F(PluginFilePlayTest, TheHostGetsEveryFrameInItsOwnRecord) {
  const QvFrameWord kept = 4000;
  HostFrames::Clear({kept});
  ASSERT_NO_FATAL_FAILURE(StartFile(ClipPath(Clip::kMp4), 0));
  ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(16), 0u);
  const long last = (kClipFrames - 1) * kClipFrameMs;
  ASSERT_TRUE(WaitFor([&] { return HostFrames::LastTimestamp() == last; }));
  std::this_thread::sleep_for(milliseconds(100));

  const std::vector<HostFrame> frames = HostFrames::All();
  // Frames shown before the callback was registered are not the host's.
  ASSERT_FALSE(frames.empty());
  const QvFrameWord first = frames.front().word[6];
  ASSERT_LT(first, 10u * kClipFrameMs);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kClipFrames) - first / kClipFrameMs);
  const HostFrame* picture = nullptr;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const HostFrame& f = frames[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(f.port, kHostPort);
    ASSERT_EQ(f.user, kHostUser);
    ASSERT_EQ(f.reserved, 0u);
    // The library's words 0-2 and 4-6 in place, its frame rate (word 10)
    // moved to word 12, word 10 set to 1, everything else cleared.
    ASSERT_NE(f.word[0], 0u);
    const std::vector<QvFrameWord> expected = {f.word[0],
                                               kClipWidth * kClipHeight * 3 / 2,
                                               kClipWidth,
                                               0,
                                               kClipHeight,
                                               ORVA_REF_PIXEL_I420,
                                               first + i * kClipFrameMs,
                                               0,
                                               0,
                                               0,
                                               1,
                                               0,
                                               25,
                                               0};
    ASSERT_EQ(std::vector<QvFrameWord>(f.word, f.word + 14), expected);
    if (f.word[6] == kept) picture = &f;
  }
  // Word 0 points at the picture shown.
  ASSERT_NE(picture, nullptr);
  ASSERT_EQ(picture->picture.size(), kClipWidth * kClipHeight * 3u / 2);
  const Rgb got = I420ToRgb(picture->picture.data(), kClipWidth, kClipHeight);
  EXPECT_LT(MaxCellDifference(got, ReferenceFrame(ClipPath(Clip::kMp4), kept), 32, 18), 10.0);
  EXPECT_GT(MaxCellDifference(got, ReferenceFrame(ClipPath(Clip::kMp4), 7000), 32, 18), 30.0);
}

TEST_F(PluginFilePlayTest, ANullCallbackStopsTheFrames) {
  ASSERT_NO_FATAL_FAILURE(StartFile(ClipPath(Clip::kMp4), 0));
  ASSERT_TRUE(WaitFor([] { return HostFrames::Size() >= 3; }));
  ASSERT_EQ(I<CIDecodeDataOutput>()->setOutputDecodeVideoData(nullptr, 0), 0u);
  const std::size_t frames = HostFrames::Size();
  const long percent = PlayPercent();
  // Play goes on without them.
  ASSERT_TRUE(WaitFor([&] { return PlayPercent() >= percent + 3; }));
  EXPECT_EQ(HostFrames::Size(), frames);
}

}  // namespace
}  // namespace reftest
