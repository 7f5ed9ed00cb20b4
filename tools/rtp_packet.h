// RTP (RFC 3550) framing for qvplay's rtp source: where one packet's
// payload lies, and the numbers that order it. Pure functions.
#ifndef QVPLAY_RTP_PACKET_H
#define QVPLAY_RTP_PACKET_H

#include <cstddef>
#include <cstdint>

namespace qvplay {

struct RtpPacket {
  std::uint16_t seq = 0;
  std::uint32_t ssrc = 0;
  const unsigned char* payload = nullptr;  // inside the datagram parsed
  std::size_t size = 0;
};

// Reads the header of the datagram `data` (CSRCs, extension and padding
// stripped from the payload). False when it is no RTP packet (RTCP among
// them).
bool parseRtpPacket(const unsigned char* data, std::size_t length, RtpPacket& packet);

}  // namespace qvplay

#endif  // QVPLAY_RTP_PACKET_H
