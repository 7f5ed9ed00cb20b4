/*
 * Cuts an MPEG transport stream into video frames, pushes them into the plug-in on a clock, and
 * notes when each decoded frame comes back. PushPaced takes the frame boundaries from FrameStarts,
 * sleeps until each frame is due, and installs TimedCallback once the first frame is in. The
 * callback appends to g_seen under g_seen_mutex, and SeenFrames and WaitForFrames hand out copies
 * of that list. Latencies sets those copies against the push times, while ExpectSteadyPlay checks
 * their order and spacing. SetUp empties the list, which outlives a single test.
 */
#include "plugin_live_support.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace reftest {

namespace {
using std::chrono::milliseconds;

std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

void QV_STDCALL TimedCallback(std::uint32_t, const tagDecodeVideoFrame* frame, QvUserValue,
                              std::uint32_t) {
  // Taken before the lock, so waiting for a reader that is copying the list does not count as
  // latency.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  Seen seen{now, static_cast<long>(frame->word[6]), {}};
  const QvFrameWord bytes = kClipWidth * kClipHeight * 3 / 2;
  // Later frames carry no picture, which keeps the callback short and SeenFrames cheap to copy. A
  // first frame of another size leaves the picture empty.
  if (g_seen.empty() && frame->word[1] == bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame->word[0]);
    seen.picture.assign(data, data + bytes);
  }
  g_seen.push_back(std::move(seen));
}
}  // namespace

std::string LiveClip(const std::string& name, int seconds, const std::string& extra) {
  return MakeClip(name,
                  "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t " +
                      std::to_string(seconds) +
                      " -c:v libx264 -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -shortest "
                      "-muxdelay 0 -muxpreload 0 " +
                      extra + " -f mpegts");
}

std::size_t PayloadOffset(const std::uint8_t* p) {
  const int control = (p[3] >> 4) & 0x3;
  // Bit 0 of the control field says there is a payload, bit 1 an adaptation field. With both set,
  // p[4] is the field's length: 7 puts the payload at 12. A length that runs past the packet is
  // cut to kTs, so callers need only compare with kTs.
  if ((control & 0x1) == 0) return kTs;
  return (control & 0x2) ? std::min<std::size_t>(kTs, 5u + p[4]) : 4;
}

bool StartsVideoPes(const std::uint8_t* p) {
  if ((p[1] & 0x40) == 0) return false;
  const std::size_t at = PayloadOffset(p);
  // The range check comes first, so the start code 00 00 01 and the stream id are read inside the
  // packet. Ids E0 to EF are video.
  return at + 4 <= kTs && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 &&
         (p[at + 3] & 0xF0) == 0xE0;
}

std::vector<std::size_t> FrameStarts(const std::vector<std::uint8_t>& data) {
  std::vector<std::size_t> starts;
  // Steps in whole packets without looking for a sync byte, so `data` must begin on a packet
  // boundary. A partial packet at the end is ignored.
  for (std::size_t at = 0; at + kTs <= data.size(); at += kTs) {
    if (StartsVideoPes(&data[at])) starts.push_back(at);
  }
  return starts;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For ten values, a share of 0.5 picks index 5. A share of 1.0 would give index 10, so it is
  // held to the last one, the maximum.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

// Latency of each frame: callback time minus the push of its first byte.
// Frames are matched by order: every frame reaches the host once, in order.
std::vector<double> Latencies(const std::vector<Seen>& seen,
                              const std::vector<Clock::time_point>& pushed, std::size_t skip) {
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

void PluginLiveTest::SetUp() {
  PluginRefTest::SetUp();
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.clear();
}

std::vector<Seen> PluginLiveTest::SeenFrames() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen;
}

std::vector<Clock::time_point> PluginLiveTest::PushPaced(
    const std::vector<std::uint8_t>& data, const std::function<milliseconds(std::size_t)>& due) {
  std::vector<std::size_t> starts = FrameStarts(data);
  EXPECT_GT(starts.size(), 10u);
  starts.front() = 0;  // the tables before the first frame go with it
  // A closing bound: frame k is always starts[k] to starts[k + 1], the last one included.
  starts.push_back(data.size());
  std::vector<Clock::time_point> pushed;
  const Clock::time_point start = Clock::now();
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    // Due times count from the common start, so one slow push does not delay all later frames.
    std::this_thread::sleep_until(start + due(k));
    pushed.push_back(Clock::now());
    Push(data, kPacket, starts[k], starts[k + 1]);
    // An ASSERT inside Push returns from Push alone, so the failure has to be looked up here to
    // stop the loop.
    if (::testing::Test::HasFatalFailure()) return pushed;
    if (k == 0) {
      EXPECT_EQ(I<CIDecodeDataOutput>()->setOutputDecodeVideoData(&TimedCallback, kHostUser), 0u);
    }
    const long port = LibraryPort();
    // The port is negative until the log names it, so positions_ and delays_ can hold fewer
    // entries than there are frames.
    if (port >= 0) {
      positions_.push_back(
          PluginsLibrary().ORVA_FILTER_GetPlayTime(static_cast<std::int32_t>(port)));
      delays_.push_back(PluginsLibraryLiveDelayMs(static_cast<std::int32_t>(port)));
    }
    if (after_push_) after_push_(k);
  }
  return pushed;
}

std::vector<Clock::time_point> PluginLiveTest::PushAtPace(const std::vector<std::uint8_t>& data,
                                                          double speed) {
  return PushPaced(data, [speed](std::size_t k) {
    // At speed 4, frame 10 is due after 10 * 40 / 4 = 100 ms.
    return milliseconds(static_cast<long>(k * kFrameMs / speed));
  });
}

std::vector<Seen> PluginLiveTest::WaitForFrames(std::size_t count) {
  // A timeout is not reported here; callers check the size of the list they get.
  WaitFor([&] { return SeenFrames().size() >= count; }, std::chrono::seconds(5));
  // Gives frames beyond `count` time to arrive, so a caller's upper bound can catch extra ones.
  std::this_thread::sleep_for(milliseconds(200));
  return SeenFrames();
}

}  // namespace reftest
