#include "rtp_packet.h"

namespace qvplay {

bool parseRtpPacket(const unsigned char* p, std::size_t length, RtpPacket& packet) {
  if (length < 12 || (p[0] >> 6) != 2) return false;
  // RTCP (RFC 5761: its packet types 200-204 in the place of the marker and
  // payload type): a sender's reports to the port after its own, which a
  // receiver on that port takes in as well.
  if (p[1] >= 200 && p[1] <= 204) return false;
  std::size_t begin = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
  if ((p[0] & 0x10) != 0) {
    if (begin + 4 > length) return false;
    begin += 4 + 4 * ((static_cast<std::size_t>(p[begin + 2]) << 8) | p[begin + 3]);
  }
  std::size_t end = length;
  if ((p[0] & 0x20) != 0) {
    std::size_t padding = p[length - 1];
    if (padding == 0 || padding > length) return false;
    end -= padding;
  }
  if (begin > end) return false;
  packet.seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  packet.ssrc = (static_cast<std::uint32_t>(p[8]) << 24) |
                (static_cast<std::uint32_t>(p[9]) << 16) |
                (static_cast<std::uint32_t>(p[10]) << 8) | p[11];
  packet.payload = p + begin;
  packet.size = end - begin;
  return true;
}

}  // namespace qvplay
