// A damaged stream through the reference library: TS packets lost at random,
// key frames that never decode cleanly, a stream joined in the middle, a
// sender that restarts. Pictures keep coming, the first one after a bounded
// wait, and the lost-packet count stays near what was taken out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ref_port_fixture.h"
#include "reference_tests_common.h"
#include "ts_damage.h"

namespace reftest {
namespace {

constexpr int kKeyFrameMs = 2000;  // -g 50 at 25 fps

const std::vector<std::uint8_t>& Ts() {
  static const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kTs));
  return data;
}

int VideoPid() {
  static const int pid = BusiestPid(Ts());
  return pid;
}

// From the packet at `fraction` of the clip on (a receiver joining late).
std::vector<std::uint8_t> From(const std::vector<std::uint8_t>& data, double fraction) {
  const std::size_t packets = data.size() / kTsPacketSize;
  const auto first = static_cast<std::size_t>(static_cast<double>(packets) * fraction);
  return std::vector<std::uint8_t>(data.begin() + first * kTsPacketSize, data.end());
}

struct Played {
  std::vector<FrameLog::Entry> frames;
  std::uint32_t lost = 0;
  std::uint32_t total = 0;
};

// A stream port playing at 16 times without a window.
class StreamPortTest : public RefPortTest {
 protected:
  StreamPortTest() : RefPortTest(Open::kStream) {}

  // Pushes `data`, marks the end and waits until no more frames come.
  Played Play(const std::vector<std::uint8_t>& data) {
    Played out;
    EXPECT_TRUE(L().ORVA_FILTER_Play(port_, 0));
    for (int step = 0; step < 4; ++step) EXPECT_TRUE(L().ORVA_FILTER_FastPlay(port_));
    constexpr std::size_t kChunk = 7 * kTsPacketSize;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      const auto n = static_cast<std::uint32_t>(std::min(kChunk, data.size() - at));
      EXPECT_TRUE(L().ORVA_FILTER_InputData(port_, data.data() + at, n));
    }
    EXPECT_TRUE(L().ORVA_FILTER_InputData(port_, nullptr, 0));
    std::size_t seen = 0;
    auto last_change = std::chrono::steady_clock::now();
    WaitFor(
        [&] {
          const std::size_t now = log_.size();
          if (now != seen) {
            seen = now;
            last_change = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - last_change > std::chrono::milliseconds(1500);
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(L().ORVA_FILTER_GetLostPacketRate(port_, &out.lost, &out.total));
    // No frame comes once the port is freed: the log is complete.
    EXPECT_TRUE(L().ORVA_FILTER_FreePort(port_));
    EXPECT_TRUE(L().ORVA_FILTER_Cleanup());
    cleaned_up_ = true;
    out.frames = log_.Entries();
    return out;
  }
};

struct DamageCase {
  const char* name;
  std::function<Damaged()> make;
  double min_shown;             // share of the frames the pushed data holds
  double frames;                // frames the pushed data holds (of the clip's 250)
  double lost_tolerance = 0.2;  // of the packets removed
};

class DamageTest : public StreamPortTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, PicturesKeepComingAndTheFirstComesSoon) {
  const Damaged damaged = GetParam().make();
  const Played played = Play(damaged.data);
  const std::vector<FrameLog::Entry>& frames = played.frames;
  ASSERT_FALSE(frames.empty()) << "no picture at all";
  // Time 0 is the stream's first timestamp: the first picture within two
  // key-frame intervals of joining.
  const QvFrameWord first = frames.front().word[ORVA_REF_FRAME_TIMESTAMP];
  QvFrameWord longest_stall = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    longest_stall =
        std::max<QvFrameWord>(longest_stall, frames[i].word[ORVA_REF_FRAME_TIMESTAMP] -
                                                 frames[i - 1].word[ORVA_REF_FRAME_TIMESTAMP]);
  }
  std::printf(
      "%s: removed %zu packets, lost %u; %zu frames shown, first at %u ms, longest "
      "stall %u ms\n",
      GetParam().name, damaged.removed, played.lost, frames.size(), static_cast<unsigned>(first),
      static_cast<unsigned>(longest_stall));
  EXPECT_LE(first, 2u * kKeyFrameMs);
  EXPECT_LE(longest_stall, 2u * kKeyFrameMs);
  // Of the frames from the first picture on, the share the damage leaves.
  const double after_first = GetParam().frames - static_cast<double>(first) / kClipFrameMs;
  EXPECT_GE(static_cast<double>(frames.size()), GetParam().min_shown * after_first);
  EXPECT_NEAR(played.lost, damaged.removed, GetParam().lost_tolerance * damaged.removed + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DamageTest,
    ::testing::Values(DamageCase{"clean",
                                 [] {
                                   return Damaged{Ts(), 0};
                                 },
                                 1.0, kClipFrames},
                      DamageCase{"loss_1_percent", [] { return RemoveAtRandom(Ts(), 0.01, 11); },
                                 0.8, kClipFrames},
                      DamageCase{"loss_5_percent", [] { return RemoveAtRandom(Ts(), 0.05, 12); },
                                 0.6, kClipFrames},
                      DamageCase{"joined_late_loss_5_percent",
                                 [] { return RemoveAtRandom(From(Ts(), 0.3), 0.05, 13); }, 0.5,
                                 0.7 * kClipFrames},
                      DamageCase{"no_clean_key_frame",
                                 [] { return DamageKeyFrames(Ts(), VideoPid()); }, 0.9,
                                 kClipFrames},
                      DamageCase{"joined_late_no_clean_key_frame",
                                 [] { return DamageKeyFrames(From(Ts(), 0.3), VideoPid()); }, 0.6,
                                 0.7 * kClipFrames},
                      // An outage sized by the average packet rate: this one takes
                      // only small frames, whose share lies below the average of a
                      // clip with large key frames, so it counts up to 30% more.
                      DamageCase{"outage_350_ms", [] { return RemoveOutage(Ts(), 5.1, 0.35); }, 0.9,
                                 kClipFrames, 0.3}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

using RestartTest = StreamPortTest;

TEST_F(RestartTest, ASenderStartingAgainCountsNothingLostAndGoesOnShowing) {
  const std::vector<std::uint8_t> twice = Join(From(Ts(), 0.5), Ts());
  const Played played = Play(twice);
  EXPECT_EQ(played.lost, 0u);
  EXPECT_EQ(played.total, twice.size() / kTsPacketSize);
  // The second run is shown whole after the first half of the first.
  EXPECT_GE(played.frames.size(), static_cast<std::size_t>(kClipFrames));
}

}  // namespace
}  // namespace reftest
