// Live stream play through the module, the parts its suites share: clips
// made by ffmpeg, pushed through onceParse the way a camera's packets reach
// a host (frame by frame, in 1316-byte packets, at a pace the test gives),
// and the host's decoded-video callback timed.
#ifndef PLUGIN_LIVE_SUPPORT_H
#define PLUGIN_LIVE_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugin_ref_support.h"

namespace reftest {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTs = ORVA_REF_TS_PACKET;
constexpr std::size_t kPacket = 7 * kTs;  // 1316 bytes, as a camera sends them
constexpr int kFrameMs = 40;

// A 640x360 25 fps clip with sound and no B-frames, each frame's data at its
// own timestamp, a key frame every second; `extra` goes before the output.
std::string LiveClip(const std::string& name, int seconds, const std::string& extra = "");

// Offset of the payload of the TS packet at `p`, or kTs when it has none.
std::size_t PayloadOffset(const std::uint8_t* p);
// True when the packet at `p` starts a video PES.
bool StartsVideoPes(const std::uint8_t* p);
// Where each video frame's data begins (the packet that starts its PES).
std::vector<std::size_t> FrameStarts(const std::vector<std::uint8_t>& data);

// What the host's callback saw of one frame.
struct Seen {
  Clock::time_point at;
  long timestamp;
  std::vector<std::uint8_t> picture;  // the first frame's only
};

double Percentile(std::vector<double> values, double share);

// Latency of each frame: callback time minus the push of its first byte.
// Frames are matched by order: every frame reaches the host once, in order.
std::vector<double> Latencies(const std::vector<Seen>& seen,
                              const std::vector<Clock::time_point>& pushed, std::size_t skip = 0);

// Frames keep coming, on a timeline that only counts forward, with no gap a
// viewer would see as a freeze.
void ExpectSteadyPlay(const std::vector<Seen>& seen, std::size_t frames,
                      const std::vector<std::int32_t>& positions);

class PluginLiveTest : public PluginRefTest {
 protected:
  void SetUp() override;

  // Pushes `data` frame by frame: frame k's packets at start + due(k), in
  // 1316-byte packets. Returns when each frame's first byte went in; between
  // frames, samples the library's position into positions_ (and its live
  // delay into delays_).
  std::vector<Clock::time_point> PushPaced(
      const std::vector<std::uint8_t>& data,
      const std::function<std::chrono::milliseconds(std::size_t)>& due);
  std::vector<Clock::time_point> PushAtPace(const std::vector<std::uint8_t>& data, double speed);
  // Waits until `count` frames reached the host, or the frames stop coming.
  std::vector<Seen> WaitForFrames(std::size_t count);
  // What the host's callback saw so far.
  static std::vector<Seen> SeenFrames();

  std::vector<std::int32_t> positions_;
  std::vector<std::int32_t> delays_;
  // Run by PushPaced after frame k's push (when set).
  std::function<void(std::size_t k)> after_push_;
};

}  // namespace reftest

#endif  // PLUGIN_LIVE_SUPPORT_H
