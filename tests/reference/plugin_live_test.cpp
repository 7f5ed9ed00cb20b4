// Live stream play through the module: transport streams made by ffmpeg are
// pushed through onceParse the way a camera's packets reach a host, frame by
// frame at the camera's pace (or faster, or in bursts), in 1316-byte
// packets, and the host's decoded-video callback is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "plugin_ref_support.h"

namespace reftest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kTs = ORVA_REF_TS_PACKET;
constexpr std::size_t kPacket = 7 * kTs;  // 1316 bytes, as a camera sends them
constexpr int kFrameMs = 40;

// A 640x360 25 fps clip with sound and no B-frames, each frame's data at its
// own timestamp, a key frame every second; `extra` goes before the output.
std::string LiveClip(const std::string& name, int seconds, const std::string& extra = "") {
  return MakeClip(name,
                  "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t " +
                      std::to_string(seconds) +
                      " -c:v libx264 -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -shortest "
                      "-muxdelay 0 -muxpreload 0 " +
                      extra + " -f mpegts");
}

std::vector<std::uint8_t> Cat(const std::vector<std::uint8_t>& a,
                              const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Offset of the payload of the TS packet at `p`, or kTs when it has none.
std::size_t PayloadOffset(const std::uint8_t* p) {
  const int control = (p[3] >> 4) & 0x3;
  if ((control & 0x1) == 0) return kTs;
  return (control & 0x2) ? std::min<std::size_t>(kTs, 5u + p[4]) : 4;
}

// True when the packet at `p` starts a video PES.
bool StartsVideoPes(const std::uint8_t* p) {
  if ((p[1] & 0x40) == 0) return false;
  const std::size_t at = PayloadOffset(p);
  return at + 4 <= kTs && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 &&
         (p[at + 3] & 0xF0) == 0xE0;
}

// Where each video frame's data begins (the packet that starts its PES).
std::vector<std::size_t> FrameStarts(const std::vector<std::uint8_t>& data) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + kTs <= data.size(); at += kTs) {
    if (StartsVideoPes(&data[at])) starts.push_back(at);
  }
  return starts;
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

// What the host's callback saw of one frame.
struct Seen {
  Clock::time_point at;
  long timestamp;
  std::vector<std::uint8_t> picture;  // the first frame's only
};
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

void QV_STDCALL TimedCallback(std::uint32_t, const tagDecodeVideoFrame* frame, QvUserValue,
                              std::uint32_t) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  Seen seen{now, static_cast<long>(frame->word[6]), {}};
  const QvFrameWord bytes = kClipWidth * kClipHeight * 3 / 2;
  if (g_seen.empty() && frame->word[1] == bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame->word[0]);
    seen.picture.assign(data, data + bytes);
  }
  g_seen.push_back(std::move(seen));
}

std::vector<Seen> SeenFrames() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

class PluginLiveTest : public PluginRefTest {
 protected:
  void SetUp() override {
    PluginRefTest::SetUp();
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.clear();
  }

  // Pushes `data` frame by frame: frame k's packets at start + due(k), in
  // 1316-byte packets. Returns when each frame's first byte went in; between
  // frames, samples the library's position into positions_.
  std::vector<Clock::time_point> PushPaced(const std::vector<std::uint8_t>& data,
                                           const std::function<milliseconds(std::size_t)>& due) {
    std::vector<std::size_t> starts = FrameStarts(data);
    EXPECT_GT(starts.size(), 10u);
    starts.front() = 0;  // the tables before the first frame go with it
    starts.push_back(data.size());
    std::vector<Clock::time_point> pushed;
    const Clock::time_point start = Clock::now();
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
      std::this_thread::sleep_until(start + due(k));
      pushed.push_back(Clock::now());
      Push(data, kPacket, starts[k], starts[k + 1]);
      if (::testing::Test::HasFatalFailure()) return pushed;
      if (k == 0) {
        EXPECT_EQ(I<CIDecodeDataOutput>()->setOutputDecodeVideoData(&TimedCallback, kHostUser), 0u);
      }
      const long port = LibraryPort();
      if (port >= 0) {
        positions_.push_back(
            PluginsLibrary().ORVA_FILTER_GetPlayTime(static_cast<std::int32_t>(port)));
      }
    }
    return pushed;
  }

  std::vector<Clock::time_point> PushAtPace(const std::vector<std::uint8_t>& data, double speed) {
    return PushPaced(data, [speed](std::size_t k) {
      return milliseconds(static_cast<long>(k * kFrameMs / speed));
    });
  }

  // Waits until `count` frames reached the host, or the frames stop coming.
  std::vector<Seen> WaitForFrames(std::size_t count) {
    WaitFor([&] { return SeenFrames().size() >= count; }, std::chrono::seconds(5));
    std::this_thread::sleep_for(milliseconds(200));
    return SeenFrames();
  }

  std::vector<std::int32_t> positions_;
};

// Latency of each frame: callback time minus the push of its first byte.
// Frames are matched by order: every frame reaches the host once, in order.
std::vector<double> Latencies(const std::vector<Seen>& seen,
                              const std::vector<Clock::time_point>& pushed, std::size_t skip = 0) {
  std::vector<double> ms;
  for (std::size_t i = 0; i < seen.size() && i + skip < pushed.size(); ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(seen[i].at - pushed[i + skip]).count());
  }
  return ms;
}

// Frames keep coming, on a timeline that only counts forward, with no gap a
// viewer would see as a freeze.
void ExpectSteadyPlay(const std::vector<Seen>& seen, std::size_t frames,
                      const std::vector<std::int32_t>& positions) {
  // The last frame stays in the demuxer: a live stream does not end.
  EXPECT_GE(seen.size(), frames - 2);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const long step = seen[i].timestamp - seen[i - 1].timestamp;
    EXPECT_GT(step, 0) << "frame " << i << " steps back from " << seen[i - 1].timestamp;
    EXPECT_LE(step, 200) << "frame " << i << " jumps from " << seen[i - 1].timestamp;
    // Frames come every 40 ms; a stall at a jump would show here.
    EXPECT_LT(seen[i].at - seen[i - 1].at, milliseconds(300)) << "frame " << i;
  }
  for (std::size_t i = 1; i < positions.size(); ++i) {
    EXPECT_GE(positions[i], positions[i - 1]) << "position steps back at sample " << i;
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
