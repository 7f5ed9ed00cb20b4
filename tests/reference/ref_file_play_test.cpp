// File play through the reference library: pictures in a real X window,
// seeking, single steps, pause, speed, and the decoded-frame records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ref_port_fixture.h"
#include "reference_tests_common.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

// Drives one port with the clip open as a file through play, seek, step, pause and speed calls.
// The tests check each call twice over: by the position that GetPlayTime reports and by the frame
// records the decode callback leaves in log_. PlayAndPause gives tests a still picture to start
// from, and WaitFor covers what happens on the library's own clock. The clip has 250 frames 40 ms
// apart, so valid positions are multiples of 40 from 0 to 9960, and the expected numbers below
// follow from that.
class FilePlayTest : public RefPortTest {
 protected:
  FilePlayTest() : RefPortTest(Open::kFile) {}
  // The derived WindowTest suite runs this pair again for itself. Suites run one after the other,
  // so they can share the one static pointer.
  static void SetUpTestSuite() { server_ = new XServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::int32_t PlayTime() const { return L().ORVA_FILTER_GetPlayTime(port_); }

  // Plays without a window until the first frame was shown, then pauses.
  void PlayAndPause(QvWindowHandle window = 0) {
    // The ASSERT macros return from the enclosing function, which is why this helper must return
    // void.
    ASSERT_TRUE(L().ORVA_FILTER_Play(port_, window));
    ASSERT_TRUE(WaitFor([&] { return log_.size() > 0; }));
    // Play may run on between the first frame and the pause, so the held position need not be 0.
    // Callers read PlayTime() or seek instead of assuming it.
    ASSERT_TRUE(L().ORVA_FILTER_Pause(port_));
  }

  static XServer* server_;
};

XServer* FilePlayTest::server_ = nullptr;

TEST_F(FilePlayTest, ReportsTheLengthOfTheFileInMilliseconds) {
  // The length includes the time the last frame stays up: 250 * 40 = 10000, although that frame
  // starts at 9960.
  EXPECT_EQ(L().ORVA_FILTER_GetTotalTime(port_), 10000);
  EXPECT_EQ(PlayTime(), 0);
}

// The parameter chooses how pictures reach the X server: true for shared memory, false for the
// socket.
class WindowTest : public FilePlayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowTest, ShowsTheFrameScaledIntoTheWindow) {
  // Through shared memory, or over the socket as with a remote server.
  if (GetParam()) {
    unsetenv("ORVA_REFERENCE_NO_SHM");
  } else {
    setenv("ORVA_REFERENCE_NO_SHM", "1", 1);
  }
  // Larger than the clip, so the picture has to be scaled.
  TestWindow window(800, 450);
  PlayAndPause(window.id());
  ASSERT_TRUE(L().ORVA_FILTER_OneByOne(port_));  // a stepped frame is always drawn
  // Read after the step, so that the reference picture is taken at the time of the frame now in
  // the window.
  const std::int32_t shown = PlayTime();
  const Rgb screen = window.Capture();
  const Rgb expected = ReferenceFrame(ClipPath(Clip::kMp4), shown);
  EXPECT_LT(MaxCellDifference(screen, expected), 12.0) << "frame at " << shown << " ms";
  Rgb black = screen;
  // A blacked-out copy has the same size as the capture, so the comparison measures how far the
  // window is from black. A window left black would give 0.
  std::fill(black.pixels.begin(), black.pixels.end(), 0);
  EXPECT_GT(MaxCellDifference(screen, black), 100.0) << "nothing was drawn";
  unsetenv("ORVA_REFERENCE_NO_SHM");
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, WindowTest, ::testing::Values(true, false));

TEST_F(FilePlayTest, PlayIntoAnUnknownWindowFails) {
  EXPECT_FALSE(L().ORVA_FILTER_Play(port_, 0x7ffffff));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_WINDOW);
  // The port is still usable.
  EXPECT_TRUE(L().ORVA_FILTER_Play(port_, 0));
}

TEST_F(FilePlayTest, SeeksToTheFrameAtOrAfterTheTarget) {
  struct Case {
    std::int32_t target;
    std::int32_t shown;  // the frame expected on screen
  } const cases[] = {
      {5000, 5000},                // 50%
      {2500, 2520},                // between frames: the next one
      {0, 0},       {9990, 9960},  // beyond the last frame: the last frame
      {120, 120},   {7777, 7800},
  };
  PlayAndPause();
  for (const Case& c : cases) {
    ASSERT_TRUE(L().ORVA_FILTER_SetPlayTime(port_, c.target)) << c.target;
    // There is no wait here: by the time SetPlayTime returns, the position must be set and the
    // frame's callback must have run.
    EXPECT_EQ(PlayTime(), c.shown) << "target " << c.target;
    EXPECT_EQ(log_.Last().word[ORVA_REF_FRAME_TIMESTAMP], static_cast<QvFrameWord>(c.shown));
    // Paused before the seek, paused after it.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(PlayTime(), c.shown);
  }
}

TEST_F(FilePlayTest, SeekWhilePlayingContinuesFromTheTarget) {
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  ASSERT_TRUE(WaitFor([&] { return log_.size() > 0; }));
  const std::int32_t total = L().ORVA_FILTER_GetTotalTime(port_);
  ASSERT_TRUE(L().ORVA_FILTER_SetPlayTime(port_, total / 2));
  // Play goes on during the check, so the position may be past the target already. The margin is
  // 10000 / 100 = 100 ms, or two and a half frames.
  EXPECT_NEAR(PlayTime(), total / 2, total / 100);
  ASSERT_TRUE(WaitFor([&] { return PlayTime() >= total / 2 + 200; }));
}

TEST_F(FilePlayTest, OneByOneAdvancesExactlyOneFrame) {
  PlayAndPause();
  const std::int32_t start = PlayTime();
  const std::size_t frames = log_.size();
  for (int step = 1; step <= 5; ++step) {
    ASSERT_TRUE(L().ORVA_FILTER_OneByOne(port_));
    // Both checks follow the call directly, so a step has to finish its callback before it
    // returns. From a start of 40, the fifth step must stand at 40 + 5 * 40 = 240.
    EXPECT_EQ(PlayTime(), start + step * kClipFrameMs);
    EXPECT_EQ(log_.size(), frames + step);
  }
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(PlayTime(), start + 5 * kClipFrameMs) << "OneByOne must stay paused";
}

TEST_F(FilePlayTest, OneByOneAtTheEndFails) {
  PlayAndPause();
  // 9960 is the start of the last frame, so a step from here has nothing left to show.
  ASSERT_TRUE(L().ORVA_FILTER_SetPlayTime(port_, 9960));
  EXPECT_FALSE(L().ORVA_FILTER_OneByOne(port_));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_END_OF_MEDIA);
}

TEST_F(FilePlayTest, PauseHoldsThePositionAndResumeGoesOn) {
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  ASSERT_TRUE(WaitFor([&] { return PlayTime() >= 200; }));
  ASSERT_TRUE(L().ORVA_FILTER_Pause(port_));
  // Taken after Pause returns, because play may have gone past 200 ms by then. From here on
  // neither the position nor the frame count may move.
  const std::int32_t held = PlayTime();
  const std::size_t frames = log_.size();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(PlayTime(), held);
  EXPECT_EQ(log_.size(), frames);
  ASSERT_TRUE(L().ORVA_FILTER_Resume(port_));
  EXPECT_TRUE(WaitFor([&] { return PlayTime() > held; }));
}

TEST_F(FilePlayTest, SpeedStepsStopAtSixteenTimesEitherWay) {
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  // Four steps lead from normal speed to 16 times, each one doubling it (2, 4, 8, 16), and the
  // fifth is refused.
  for (int step = 0; step < 4; ++step) EXPECT_TRUE(L().ORVA_FILTER_FastPlay(port_)) << step;
  EXPECT_FALSE(L().ORVA_FILTER_FastPlay(port_));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_SPEED_LIMIT);
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));  // back to normal speed
  // The count of four relies on the return to normal speed. From 16 times, four slower steps would
  // only lead back to normal and a fifth would still be accepted.
  for (int step = 0; step < 4; ++step) EXPECT_TRUE(L().ORVA_FILTER_SlowPlay(port_)) << step;
  EXPECT_FALSE(L().ORVA_FILTER_SlowPlay(port_));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_SPEED_LIMIT);
}

// At 16 times the 10 s clip takes about 625 ms, and drawing into a window must not slow it down to
// anything near normal speed.
TEST_F(FilePlayTest, SixteenTimesSpeedReachesTheEndWellBeforeTenSeconds) {
  TestWindow window(640, 360);
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, window.id()));
  for (int step = 0; step < 4; ++step) ASSERT_TRUE(L().ORVA_FILTER_FastPlay(port_));
  // A generous deadline, far below the 10 s that normal speed needs.
  EXPECT_TRUE(WaitFor([&] { return PlayTime() == 9960; }, milliseconds(6000)));
  // The last frame's callback may run just after its time is published.
  EXPECT_TRUE(WaitFor([&] { return log_.size() == static_cast<std::size_t>(kClipFrames); }));
  EXPECT_EQ(log_.size(), static_cast<std::size_t>(kClipFrames));
}

TEST_F(FilePlayTest, EveryFrameReachesTheCallbackOnceWithItsRecord) {
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  for (int step = 0; step < 4; ++step) ASSERT_TRUE(L().ORVA_FILTER_FastPlay(port_));
  ASSERT_TRUE(WaitFor([&] { return log_.size() == static_cast<std::size_t>(kClipFrames); }));
  // Leaves time for a surplus callback to arrive, which the exact size check below would then
  // catch.
  std::this_thread::sleep_for(milliseconds(100));
  const std::vector<FrameLog::Entry> entries = log_.Entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kClipFrames));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FrameLog::Entry& e = entries[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.reserved1, 0u);
    EXPECT_EQ(e.reserved2, 0u);
    EXPECT_NE(e.word[ORVA_REF_FRAME_DATA], 0u);
    // I420 holds a full-size luma plane and two chroma planes of a quarter of that size each,
    // hence 3 / 2 bytes per pixel. This fits only rows without padding, which the stride check
    // confirms.
    EXPECT_EQ(e.word[ORVA_REF_FRAME_SIZE],
              static_cast<QvFrameWord>(kClipWidth * kClipHeight * 3 / 2));
    EXPECT_EQ(e.word[ORVA_REF_FRAME_WIDTH], static_cast<QvFrameWord>(kClipWidth));
    EXPECT_EQ(e.word[ORVA_REF_FRAME_STRIDE], static_cast<QvFrameWord>(kClipWidth));
    EXPECT_EQ(e.word[ORVA_REF_FRAME_HEIGHT], static_cast<QvFrameWord>(kClipHeight));
    EXPECT_EQ(e.word[ORVA_REF_FRAME_FORMAT], static_cast<QvFrameWord>(ORVA_REF_PIXEL_I420));
    // Times count from 0 and frame numbers from 1: the last entry, i = 249, has time 9960 and
    // number 250.
    EXPECT_EQ(e.word[ORVA_REF_FRAME_TIMESTAMP], static_cast<QvFrameWord>(i * kClipFrameMs));
    EXPECT_EQ(e.word[ORVA_REF_FRAME_NUMBER], static_cast<QvFrameWord>(i + 1));
    EXPECT_EQ(e.word[ORVA_REF_FRAME_RATE], 25u);
    // Key frames come every 50 frames, at 0, 2000, 4000 ms and so on. The flag of the frames
    // between them is not checked.
    if (i % 50 == 0) {
      EXPECT_EQ(e.word[ORVA_REF_FRAME_KEY], 1u);  // -g 50
    }
  }
}

TEST_F(FilePlayTest, TheRecordCarriesThePictureShown) {
  // This log also keeps the picture data, and it takes the place of the fixture's log as the
  // receiver of the callback.
  FrameLog pictures(true);
  ASSERT_TRUE(L().ORVA_FILTER_SetDecVideoCallBack(port_, FrameLog::Callback,
                                                  reinterpret_cast<QvUserValue>(&pictures)));
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  ASSERT_TRUE(WaitFor([&] { return pictures.size() > 0; }));
  ASSERT_TRUE(L().ORVA_FILTER_Pause(port_));
  // A seek while paused delivers the frame at the target, and 3000 is a multiple of 40, so the
  // newest entry is exactly that frame.
  ASSERT_TRUE(L().ORVA_FILTER_SetPlayTime(port_, 3000));
  const FrameLog::Entry last = pictures.Last();
  ASSERT_EQ(last.word[ORVA_REF_FRAME_TIMESTAMP], 3000u);
  const Rgb got = I420ToRgb(last.picture.data(), kClipWidth, kClipHeight);
  EXPECT_LT(MaxCellDifference(got, ReferenceFrame(ClipPath(Clip::kMp4), 3000), 32, 18), 10.0);
}

TEST_F(FilePlayTest, NullCallbackEndsTheCalls) {
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  ASSERT_TRUE(WaitFor([&] { return log_.size() >= 3; }));
  ASSERT_TRUE(L().ORVA_FILTER_SetDecVideoCallBack(port_, nullptr, 0));
  // Counted as soon as the callback is removed, so no call may still arrive after
  // SetDecVideoCallBack returns. The 200 ms of play that follow would have added about five
  // entries.
  const std::size_t frames = log_.size();
  const std::int32_t time = PlayTime();
  ASSERT_TRUE(WaitFor([&] { return PlayTime() >= time + 200; }));  // play goes on
  EXPECT_EQ(log_.size(), frames);
}

TEST_F(FilePlayTest, PlayAfterStopStartsAgainFromTheBeginning) {
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  // Moves well away from 0, so that a restart from the beginning can be told from play going on
  // where it stopped.
  ASSERT_TRUE(L().ORVA_FILTER_SetPlayTime(port_, 6000));
  ASSERT_TRUE(L().ORVA_FILTER_Stop(port_));
  EXPECT_FALSE(L().ORVA_FILTER_Pause(port_));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_NOT_PLAYING);
  // A fresh log, so that its first entry is the first frame after the restart and not one from the
  // earlier play.
  FrameLog again(false);
  ASSERT_TRUE(L().ORVA_FILTER_SetDecVideoCallBack(port_, FrameLog::Callback,
                                                  reinterpret_cast<QvUserValue>(&again)));
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  ASSERT_TRUE(WaitFor([&] { return again.size() > 0; }));
  EXPECT_EQ(again.Entries().front().word[ORVA_REF_FRAME_TIMESTAMP], 0u);
  L().ORVA_FILTER_FreePort(port_);  // before `again` goes out of scope
}

}  // namespace
}  // namespace reftest
