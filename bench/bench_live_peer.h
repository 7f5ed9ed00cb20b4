// What bench_live shares with the player it measures the plug-in against:
// the clock, the picture hash, the record of arrivals and the peer's small
// interface. A build links one peer file: bench_live_gstreamer.cpp (a
// GStreamer live pipeline) or bench_live_no_peer.cpp (none, for a platform
// without GStreamer: the plug-in's side alone).
#ifndef QV_BENCH_LIVE_PEER_H
#define QV_BENCH_LIVE_PEER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvbench {

using Clock = std::chrono::steady_clock;

// A hash of the luma plane: the same picture from either decoder.
inline std::uint64_t lumaHash(const std::uint8_t* plane, int stride, int width, int height) {
  std::uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
    int x = 0;
    for (; x + 8 <= width; x += 8) {
      std::uint64_t word;
      std::memcpy(&word, row + x, 8);
      h = (h ^ word) * 1099511628211ull;
    }
    for (; x < width; ++x) h = (h ^ row[x]) * 1099511628211ull;
  }
  return h;
}

// What one side's callbacks saw: each picture's hash and when it came.
// add() is called from the side's decoding threads, all() once they rest.
class Arrivals {
 public:
  void add(std::uint64_t hash, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back({hash, at});
  }
  std::vector<std::pair<std::uint64_t, Clock::time_point>> all() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> m_seen;
};

// A live pipeline of another player, playing, fed the buffers the plug-in
// is fed. Used from one thread at a time.
class LivePeer {
 public:
  virtual ~LivePeer() = default;
  // Hands over a copy of `length` bytes (a host's bytes are only lent to
  // its call); false when the pipeline refused them.
  virtual bool push(const std::uint8_t* data, std::size_t length) = 0;
  // Ingest: `count` buffers of `length` bytes from `data`, made
  // beforehand and then pushed, and the next `count` from
  // data + count * length, each made at its push; the ns per buffer of
  // each burst. False when a push was refused.
  virtual bool timeBursts(const std::uint8_t* data, std::size_t length, std::size_t count,
                          double& pushOnlyNs, double& copyAndPushNs) = 0;
  // An error the pipeline reported so far, or "".
  virtual std::string error() = 0;
};

// The peer's name in the RESULT lines ("gstreamer"), or nullptr in a build
// without one.
const char* livePeerName();
// Once per process, around every other use.
void startLivePeers();
void stopLivePeers();
// A playing pipeline whose pictures go to `arrivals` (nullptr: dropped).
// Throws when it cannot be made; nullptr in a build without a peer.
// `sync`: the sink shows each picture at its time on the pipeline's clock
// (appsink sync=true), as a player that paces pictures does.
std::unique_ptr<LivePeer> makeLivePeer(Arrivals* arrivals, bool sync = false);

}  // namespace qvbench

#endif  // QV_BENCH_LIVE_PEER_H
