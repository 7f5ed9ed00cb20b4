// Live pictures over links that do not deliver at the camera's pace: the
// clip's frames reach onceParse one, two, three or five at a time, with
// jitter, after a stall, or in bunches that turn smooth. Every frame must
// reach the host once and in order, and once the live clock has learnt the
// link, at the frame's own interval; at the camera's pace, at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "plugin_live_support.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

// The first two seconds are the live clock's to learn the link.
constexpr std::size_t kLearningFrames = 50;

using Due = std::function<milliseconds(std::size_t)>;

// Frames `per` at a time, each group pushed when its last frame is due.
Due Groups(std::size_t per) {
  return [per](std::size_t k) { return milliseconds((k / per * per + per - 1) * kFrameMs); };
}

// Each frame up to 30 ms early or late against the camera's pace, in order.
Due Jitter() {
  auto due = std::make_shared<std::vector<milliseconds>>();
  std::mt19937 random(28);
  std::uniform_int_distribution<int> jitter(-30, 30);
  milliseconds last(0);
  for (int k = 0; k < 1000; ++k) {
    last = std::max(last, milliseconds(30 + k * kFrameMs + jitter(random)));
    due->push_back(last);
  }
  return [due](std::size_t k) { return (*due)[k]; };
}

struct PaceCase {
  const char* name;
  int seconds;
  Due due;
  bool camera_pace = false;   // latency as at a camera's pace
  bool turns_smooth = false;  // bursts for three seconds, then the camera's pace
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

const PaceCase kCases[] = {
    {"OneAtATime", 5, [](std::size_t k) { return milliseconds(k * kFrameMs); }, true},
    {"TwoAtATime", 5, Groups(2)},
    {"ThreeAtATime", 5, Groups(3)},
    {"FiveAtATime", 5, Groups(5)},
    {"JitterOf30Ms", 5, Jitter()},
    // Frames 40-52 held back 500 ms, then sent at once.
    {"StallOf500MsThenABurst", 5,
     [](std::size_t k) { return milliseconds(k >= 40 && k <= 52 ? 2100 : k * kFrameMs); }},
    {"BurstyThenSmooth", 9,
     [](std::size_t k) { return k < 75 ? Groups(5)(k) : milliseconds(k * kFrameMs); }, false, true},
};

class PluginLivePaceTest : public PluginLiveTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(PluginLivePaceTest, EveryFrameAtItsIntervalOnceLearnt) {
  const PaceCase& c = GetParam();
  const std::vector<std::uint8_t> data =
      ReadFile(LiveClip("live" + std::to_string(c.seconds) + "s.ts", c.seconds));
  const std::vector<Clock::time_point> pushed = PushPaced(data, c.due);
  const std::vector<Seen> seen = WaitForFrames(pushed.size() - 1);
  // All but the last, which waits in the demuxer for the next PES.
  ASSERT_GE(seen.size(), pushed.size() - 1);
  ASSERT_LE(seen.size(), pushed.size());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].timestamp - seen[i - 1].timestamp, kFrameMs) << "frame " << i;
  }
  std::vector<double> intervals;
  for (std::size_t i = kLearningFrames; i < seen.size(); ++i) {
    intervals.push_back(
        std::chrono::duration<double, std::milli>(seen[i].at - seen[i - 1].at).count());
  }
  const auto near = std::count_if(intervals.begin(), intervals.end(),
                                  [](double ms) { return std::abs(ms - kFrameMs) <= 5.0; });
  const std::vector<double> latency = Latencies(seen, pushed);
  std::printf(
      "%s: intervals p5 %.1f p50 %.1f p95 %.1f ms, %d of %zu within 5 ms; latency p50 %.1f "
      "p99 %.1f ms; live delay at the end %d ms\n",
      c.name, Percentile(intervals, 0.05), Percentile(intervals, 0.5), Percentile(intervals, 0.95),
      static_cast<int>(near), intervals.size(), Percentile(latency, 0.5), Percentile(latency, 0.99),
      delays_.empty() ? -1 : delays_.back());
  EXPECT_GE(static_cast<double>(near), 0.95 * static_cast<double>(intervals.size()));
  if (c.camera_pace) {
    // Nothing held for smoothness: under a frame interval after its arrival
    // (how close is row 9's figure; sanitizer builds on a busy machine are
    // slower, so the bound only tells a picture held a frame from one not).
    EXPECT_LT(Percentile(latency, 0.5), 35.0);
  }
  if (c.turns_smooth) {
    // Pushes of the last 2 s (4 s after the bursts ended): the delay back
    // under 10 ms, and the pictures within ms of their arrival.
    ASSERT_GT(delays_.size(), 175u);
    const std::vector<double> last_delays(delays_.begin() + 175, delays_.end());
    EXPECT_LT(Percentile(last_delays, 0.5), 10.0);
    EXPECT_GE(*std::min_element(last_delays.begin(), last_delays.end()), 0.0);
    EXPECT_LT(*std::max_element(last_delays.begin(), last_delays.end()), 20.0);
    const std::vector<double> last(latency.end() - 25, latency.end());
    EXPECT_LT(Percentile(last, 0.5), 20.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginLivePaceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PaceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reftest
