#include "rtp_depacketizer.h"

namespace qvplay {

namespace {

// RFC 3550: a jump this large is a restarted sender, not loss.
constexpr std::uint32_t kMaxDropout = 3000;
constexpr std::uint32_t kMaxMisorder = 100;

}  // namespace

RtpDepacketizer::Verdict RtpDepacketizer::accept(const unsigned char* p, std::size_t length,
                                                 const unsigned char*& payload, std::size_t& size) {
  if (length < 12 || (p[0] >> 6) != 2) return Verdict::kMalformed;
  std::size_t begin = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
  if ((p[0] & 0x10) != 0) {
    if (begin + 4 > length) return Verdict::kMalformed;
    begin += 4 + 4 * ((static_cast<std::size_t>(p[begin + 2]) << 8) | p[begin + 3]);
  }
  std::size_t end = length;
  if ((p[0] & 0x20) != 0) {
    std::size_t padding = p[length - 1];
    if (padding == 0 || padding > length) return Verdict::kMalformed;
    end -= padding;
  }
  if (begin > end) return Verdict::kMalformed;

  const auto seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  const std::uint32_t ssrc = (static_cast<std::uint32_t>(p[8]) << 24) |
                             (static_cast<std::uint32_t>(p[9]) << 16) |
                             (static_cast<std::uint32_t>(p[10]) << 8) | p[11];
  const auto ahead = static_cast<std::uint16_t>(seq - m_expected);
  if (m_started && ssrc == m_ssrc) {
    if (ahead < kMaxDropout) {
      m_gaps += ahead;
    } else if (ahead >= 0x10000 - kMaxMisorder) {
      return Verdict::kLate;  // just behind the expected number: late or repeated
    }
    // Any other jump is a sender that started again: no loss to count.
  }
  m_started = true;
  m_ssrc = ssrc;
  m_expected = static_cast<std::uint16_t>(seq + 1);
  payload = p + begin;
  size = end - begin;
  return Verdict::kPayload;
}

}  // namespace qvplay
