// RTP (RFC 3550) framing for qvplay's rtp source: the payload of one
// packet, and the sequence numbers that went missing between packets.
// Plain state, used by one thread at a time.
#ifndef QVPLAY_RTP_DEPACKETIZER_H
#define QVPLAY_RTP_DEPACKETIZER_H

#include <cstddef>
#include <cstdint>

namespace qvplay {

class RtpDepacketizer {
 public:
  enum class Verdict { kPayload, kLate, kMalformed };
  // For kPayload sets `payload` and `size` to the packet's payload (header,
  // CSRCs, extension and padding stripped) and counts the gap before it.
  Verdict accept(const unsigned char* packet, std::size_t length, const unsigned char*& payload,
                 std::size_t& size);
  std::uint64_t gaps() const { return m_gaps; }

 private:
  bool m_started = false;
  std::uint32_t m_ssrc = 0;
  std::uint16_t m_expected = 0;
  std::uint64_t m_gaps = 0;
};

}  // namespace qvplay

#endif  // QVPLAY_RTP_DEPACKETIZER_H
