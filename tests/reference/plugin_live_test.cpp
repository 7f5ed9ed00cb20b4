// Live stream play through the module: transport streams made by ffmpeg are
// pushed through onceParse the way a camera's packets reach a host, frame by
// frame at the camera's pace (or faster, or in bursts), in 1316-byte
// packets, and the host's decoded-video callback is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "plugin_live_support.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

std::vector<std::uint8_t> Cat(const std::vector<std::uint8_t>& a,
                              const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Sets the discontinuity indicator in every packet from `from` on that has an
// adaptation field, up to the first such packet of each PID.
void MarkDiscontinuity(std::vector<std::uint8_t>* data, std::size_t from) {
  std::vector<bool> marked(8192, false);
  for (std::size_t at = from; at + kTs <= data->size(); at += kTs) {
    std::uint8_t* p = &(*data)[at];
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (marked[pid] || ((p[3] >> 4) & 0x2) == 0 || p[4] == 0) continue;
    p[5] |= 0x80;
    marked[pid] = true;
  }
}

// Removes the timestamps of the video PES that begin in [begin, end): the
// header keeps its length, the timestamp bytes become stuffing.
void StripVideoTimestamps(std::vector<std::uint8_t>* data, std::size_t begin, std::size_t end) {
  for (std::size_t at = begin; at + kTs <= std::min(end, data->size()); at += kTs) {
    std::uint8_t* p = &(*data)[at];
    if (!StartsVideoPes(p)) continue;
    std::uint8_t* pes = p + PayloadOffset(p);
    const int header_length = pes[8];
    pes[7] &= 0x3F;
    std::fill(pes + 9, pes + 9 + header_length, 0xFF);
  }
}

struct TimestampCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> make;
};

std::vector<std::uint8_t> Segment(int offset_s) {
  const std::string offset = std::to_string(offset_s);
  return ReadFile(LiveClip("live2s_" + offset + ".ts", 2, "-output_ts_offset " + offset));
}

const TimestampCase kTimestampCases[] = {
    {"JumpBackByAnHour", [] { return Cat(Segment(3600), Segment(0)); }},
    {"JumpForwardByAnHour", [] { return Cat(Segment(0), Segment(3600)); }},
    {"DiscontinuityIndicator",
     [] {
       const std::vector<std::uint8_t> first = Segment(3600);
       std::vector<std::uint8_t> data = Cat(first, Segment(0));
       MarkDiscontinuity(&data, first.size());
       return data;
     }},
    // A second forward, below the limits: only the indicator tells.
    {"DiscontinuityIndicatorOnASmallJump",
     [] {
       const std::vector<std::uint8_t> first = Segment(0);
       std::vector<std::uint8_t> data = Cat(first, Segment(3));
       MarkDiscontinuity(&data, first.size());
       return data;
     }},
    // 2^33 ticks of 90 kHz are 95443.7 s: the PTS wraps 1.7 s in.
    {"PtsWrap", [] { return ReadFile(LiveClip("live4s_wrap.ts", 4, "-output_ts_offset 95442")); }},
    {"PacketsWithoutTimestamps",
     [] {
       std::vector<std::uint8_t> data = ReadFile(LiveClip("live4s.ts", 4));
       const std::vector<std::size_t> starts = FrameStarts(data);
       StripVideoTimestamps(&data, starts.at(30), starts.at(70));
       return data;
     }},
};

void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.name; }

class PluginLiveTimestampTest : public PluginLiveTest,
                                public ::testing::WithParamInterface<TimestampCase> {};

TEST_P(PluginLiveTimestampTest, PlayGoesOnAndThePositionCountsForward) {
  const std::vector<std::uint8_t> data = GetParam().make();
  const std::size_t frames = FrameStarts(data).size();
  ASSERT_NO_FATAL_FAILURE(PushAtPace(data, 1.0));
  const std::vector<Seen> seen = WaitForFrames(frames - 1);
  ExpectSteadyPlay(seen, frames, positions_);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginLiveTimestampTest, ::testing::ValuesIn(kTimestampCases),
                         [](const ::testing::TestParamInfo<TimestampCase>& info) {
                           return std::string(info.param.name);
                         });

struct JoinCase {
  const char* name;
  bool damage_key_frame;    // one packet of the key frame at 1 s lost
  std::size_t first_frame;  // the frame that must be shown first
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class PluginLiveJoinTest : public PluginLiveTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(PluginLiveJoinTest, TheFirstPictureIsAWholeKeyFrame) {
  const std::string clip = LiveClip("live3s.ts", 3);
  std::vector<std::uint8_t> whole = ReadFile(clip);
  const std::vector<std::size_t> starts = FrameStarts(whole);
  ASSERT_GT(starts.size(), 60u);
  if (GetParam().damage_key_frame) {
    // A packet from the middle of the key frame's PES: it decodes with holes.
    const std::size_t at = starts[25] + (starts[26] - starts[25]) / kTs / 2 * kTs;
    whole.erase(whole.begin() + at, whole.begin() + at + kTs);
  }
  // Three packets into frame 10: the join lands inside a PES, mid-GOP.
  const std::vector<std::uint8_t> data(whole.begin() + starts[10] + 3 * kTs, whole.end());
  ASSERT_NO_FATAL_FAILURE(PushAtPace(data, 1.0));
  const std::size_t expected = starts.size() - GetParam().first_frame;
  // From that frame to the end, but the last.
  const std::vector<Seen> seen = WaitForFrames(expected - 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen.size(), expected - 2);
  EXPECT_LE(seen.size(), expected);
  ASSERT_FALSE(seen.front().picture.empty());
  // The first picture is that key frame, whole: as ffmpeg decodes it.
  const Rgb first = I420ToRgb(seen.front().picture.data(), kClipWidth, kClipHeight);
  const Rgb key = ReferenceFrame(clip, static_cast<int>(GetParam().first_frame) * kFrameMs);
  EXPECT_LT(MaxCellDifference(first, key), 6.0);
  ExpectSteadyPlay(seen, seen.size() + 2, positions_);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginLiveJoinTest,
                         ::testing::Values(JoinCase{"AtTheNextKeyFrame", false, 25},
                                           JoinCase{"PastADamagedKeyFrame", true, 50}),
                         [](const ::testing::TestParamInfo<JoinCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(PluginLiveTest, WithOnePercentOfPacketsLostFramesKeepComing) {
  const std::vector<std::uint8_t> data = ReadFile(LiveClip("live4s.ts", 4));
  const std::size_t frames = FrameStarts(data).size();
  // 1% of the packets removed at random (fixed seed), none of the first
  // second's, so play starts on a whole key frame.
  std::mt19937 random(14);
  std::vector<std::uint8_t> damaged;
  std::uint32_t removed = 0;
  for (std::size_t at = 0; at + kTs <= data.size(); at += kTs) {
    if (at > data.size() / 4 && random() % 100 == 0) {
      ++removed;
      continue;
    }
    damaged.insert(damaged.end(), data.begin() + at, data.begin() + at + kTs);
  }
  ASSERT_GT(removed, 5u);
  ASSERT_NO_FATAL_FAILURE(PushAtPace(damaged, 1.0));
  // A frame whose first packet was lost merges into the one before it.
  const std::vector<Seen> seen = WaitForFrames(frames - 2 - removed);
  EXPECT_GE(seen.size(), frames - 2 - removed);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].timestamp, seen[i - 1].timestamp) << "frame " << i;
    EXPECT_LT(seen[i].at - seen[i - 1].at, milliseconds(300)) << "frame " << i;
  }
  std::uint32_t lost = 0, total = 0;
  ASSERT_EQ(I<CIGetSplitterInfo>()->getLostPacketRate(&lost, &total), 0u);
  EXPECT_EQ(lost, removed);
  EXPECT_EQ(total, damaged.size() / kTs);
}

TEST_F(PluginLiveTest, ARecordedStreamPushedAtFourTimesPlaysAtNormalSpeed) {
  const std::vector<std::uint8_t> data = ReadFile(LiveClip("live4s.ts", 4));
  const std::size_t frames = FrameStarts(data).size();
  ASSERT_NO_FATAL_FAILURE(PushAtPace(data, 4.0));
  const std::vector<Seen> seen =
      WaitForFrames(frames - 1);  // paced: about 4 s after the first frame
  ASSERT_GE(seen.size(), frames - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].timestamp - seen[i - 1].timestamp, kFrameMs) << "frame " << i;
  }
  const double span =
      std::chrono::duration<double, std::milli>(seen.back().at - seen.front().at).count();
  const double expected = static_cast<double>((seen.size() - 1) * kFrameMs);
  EXPECT_GT(span, expected * 0.9);
  EXPECT_LT(span, expected * 1.15);
}

TEST_F(PluginLiveTest, BurstsOfFramesKeepTheDelayBounded) {
  const std::vector<std::uint8_t> data = ReadFile(LiveClip("live4s.ts", 4));
  // Five frames (200 ms) at once, every 200 ms: the average rate is the camera's.
  const std::vector<Clock::time_point> pushed = PushPaced(
      data, [](std::size_t k) { return milliseconds(static_cast<long>(k / 5 * 5 * kFrameMs)); });
  const std::vector<Seen> seen = WaitForFrames(pushed.size() - 1);
  ASSERT_GE(seen.size(), pushed.size() - 5);
  const std::vector<double> latency = Latencies(seen, pushed);
  const std::size_t half = latency.size() / 2;
  const std::vector<double> early(latency.begin(), latency.begin() + half);
  const std::vector<double> late(latency.begin() + half, latency.end());
  // Bounded by a burst's length and a frame, and not growing.
  EXPECT_LT(Percentile(latency, 1.0), 400.0);
  EXPECT_LT(Percentile(late, 0.5), Percentile(early, 0.5) + 40.0);
  std::printf("burst latency ms: p50 first half %.1f, second half %.1f, max %.1f\n",
              Percentile(early, 0.5), Percentile(late, 0.5), Percentile(latency, 1.0));
}

TEST_F(PluginLiveTest, ACameraPacedStreamIsShownWithinFramesOfItsArrival) {
  const std::vector<std::uint8_t> data = ReadFile(LiveClip("live4s.ts", 4));
  const std::vector<Clock::time_point> pushed = PushAtPace(data, 1.0);
  const std::vector<Seen> seen = WaitForFrames(pushed.size() - 1);
  ASSERT_GE(seen.size(), pushed.size() - 1);
  const std::vector<double> latency = Latencies(seen, pushed);
  // Generous bounds: the figures themselves are the benchmark's (one frame
  // interval and a decode is the floor of TS).
  EXPECT_LT(latency.front(), 400.0);
  EXPECT_LT(Percentile(latency, 0.5), 150.0);
  std::printf("latency ms: first %.1f, p50 %.1f, p99 %.1f\n", latency.front(),
              Percentile(latency, 0.5), Percentile(latency, 0.99));
}

}  // namespace
}  // namespace reftest
