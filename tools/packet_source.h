// Where the packets of a stream port come from. The port runner pushes each
// packet through onceParse when it is due; a source that has none yet says
// so and the runner asks again on its next turn. One thread (the runner's).
// A media file's packets are due at the pace of its clock; a live network
// source's (an input that is a URL, live_source.h) as soon as they arrive.
#ifndef QVPLAY_PACKET_SOURCE_H
#define QVPLAY_PACKET_SOURCE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace qvplay {

struct StreamPacing {
  std::uint32_t packetBytes = 188 * 7;
  double rate = 1.0;
  std::uint32_t kbps = 4000;
  bool fast = false;
  // A live source (URL): how long it may stay silent, or wait for it.
  double liveTimeout = 5.0;
  bool reconnect = false;
  std::chrono::milliseconds jitter{0};  // rtp: the jitter buffer's wait
};

// The stream input's settings from the command line.
StreamPacing streamPacingOf(const Options& options);

class PacketSource {
 public:
  enum class Next {
    kPacket,  // `packet` and `due` are set
    kNotYet,  // nothing now; ask again later
    kEnd,     // the input is over
  };

  virtual ~PacketSource() = default;
  // The next packet and the time (seconds after the first packet) at which
  // it is due; a packet due at 0 goes out at once.
  virtual Next next(std::vector<unsigned char>& packet, double& due) = 0;
  // Whether the input is MPEG-TS (paced by its own clock).
  virtual bool isTransportStream() const = 0;

  // A live source: waits up to `timeoutMs` for a packet to arrive.
  virtual void waitForPacket(int timeoutMs) { (void)timeoutMs; }
  // Why the input ended, when it ended in a failure (next() gave kEnd).
  virtual std::string failure() const { return {}; }
  // A live source waited for whatever happens (--reconnect): the run does
  // not end for lack of pictures.
  virtual bool waitsForever() const { return false; }
  // A live source that is silent for now: no frames are to be expected.
  virtual bool idle(std::chrono::steady_clock::time_point now) const {
    (void)now;
    return false;
  }
  // What the input has received, for the progress line and the summary.
  virtual std::string progressText(std::chrono::steady_clock::time_point now) {
    (void)now;
    return {};
  }
  virtual std::vector<std::string> summaryLines() const { return {}; }
};

// Checks, before anything is loaded, that `input` can be streamed.
bool checkStreamInput(const std::string& input, std::string& error);

// Chooses and opens the source of `input`: a media file, pushed at the pace
// of its clock (or of --kbps). Null with `error` set when it cannot be opened.
std::unique_ptr<PacketSource> openPacketSource(const std::string& input, const StreamPacing& pacing,
                                               std::string& error);

}  // namespace qvplay

#endif  // QVPLAY_PACKET_SOURCE_H
