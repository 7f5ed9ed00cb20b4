// rtp: datagrams framed as RTP packets; each packet's payload is one unit,
// read on the caller's thread.
#include "live_common.h"
#include "rtp_depacketizer.h"

namespace qvplay {

namespace {

class RtpSource : public LiveSource {
 public:
  explicit RtpSource(LiveUrl url) : LiveSource(std::move(url)) {}

  bool open(std::string& error) override {
    if (!m_socket.open(m_url, error)) return false;
    markOpened();
    return true;
  }
  std::string where() const override { return m_socket.where(); }
  LiveWaitHandle readyHandle() const override { return m_socket.readyHandle(); }

  Take take(std::vector<unsigned char>& unit) override {
    for (;;) {
      ssize_t n = m_socket.receive();
      m_stats.systemDrops = m_socket.systemDrops();
      if (n < 0) return Take::kNone;
      if (n == 0) continue;
      ++m_stats.datagrams;
      const unsigned char* payload = nullptr;
      std::size_t size = 0;
      switch (m_rtp.accept(m_socket.data(), static_cast<std::size_t>(n), payload, size)) {
        case RtpDepacketizer::Verdict::kPayload:
          m_stats.rtpGaps = m_rtp.gaps();
          if (size == 0) continue;
          unit.assign(payload, payload + size);
          counted(size);
          return Take::kUnit;
        case RtpDepacketizer::Verdict::kLate:
          ++m_stats.rtpLate;
          break;
        case RtpDepacketizer::Verdict::kMalformed:
          ++m_stats.malformed;
          break;
      }
    }
  }

 private:
  DatagramSocket m_socket;
  RtpDepacketizer m_rtp;
};

}  // namespace

std::unique_ptr<LiveSource> makeRtpSource(const LiveUrl& url) {
  return std::make_unique<RtpSource>(url);
}

}  // namespace qvplay
