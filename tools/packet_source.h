// Where the packets of a stream port come from. The port runner pushes each
// packet through onceParse when it is due; a source that has none yet says
// so and the runner asks again on its next turn. One thread (the runner's).
#ifndef QVPLAY_PACKET_SOURCE_H
#define QVPLAY_PACKET_SOURCE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvplay {

struct StreamPacing {
  std::uint32_t packetBytes = 188 * 7;
  double rate = 1.0;
  std::uint32_t kbps = 4000;
  bool fast = false;
};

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
};

// Checks, before anything is loaded, that `input` can be streamed.
bool checkStreamInput(const std::string& input, std::string& error);

// The source that reads `input`: today a media file pushed at the pace of
// its clock (or of --kbps). Null with `error` set when it cannot be opened.
std::unique_ptr<PacketSource> openPacketSource(const std::string& input, const StreamPacing& pacing,
                                               std::string& error);

}  // namespace qvplay

#endif  // QVPLAY_PACKET_SOURCE_H
