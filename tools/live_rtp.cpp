// rtp: datagrams framed as RTP packets, put back in sequence order by a
// jitter buffer; each packet's payload is one unit, read on the caller's
// thread.
#include "live_common.h"
#include "rtp_jitter_buffer.h"
#include "rtp_packet.h"

namespace qvplay {

namespace {

class RtpSource : public LiveSource {
 public:
  RtpSource(LiveUrl url, std::chrono::milliseconds jitter)
      : LiveSource(std::move(url)), m_jitter(jitter) {}

  bool open(std::string& error) override {
    if (!m_socket.open(m_url, error)) return false;
    markOpened();
    return true;
  }
  std::string where() const override { return m_socket.where(); }
  LiveWaitHandle readyHandle() const override { return m_socket.readyHandle(); }
  Clock::time_point due() const override { return m_jitter.due(); }

  // Reads datagrams into the jitter buffer until it lets one go out or the
  // socket has none left.
  Take take(std::vector<unsigned char>& unit) override {
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (m_jitter.pop(now, unit)) {
        countJitter();
        if (unit.empty()) continue;
        counted(unit.size());
        return Take::kUnit;
      }
      ssize_t n = m_socket.receive();
      m_stats.systemDrops = m_socket.systemDrops();
      if (n < 0) {
        countJitter();
        return Take::kNone;
      }
      if (n == 0) continue;
      ++m_stats.datagrams;
      RtpPacket packet;
      if (!parseRtpPacket(m_socket.data(), static_cast<std::size_t>(n), packet)) {
        ++m_stats.malformed;
        continue;
      }
      m_jitter.push(packet.ssrc, packet.seq, packet.payload, packet.size, now);
    }
  }

 private:
  void countJitter() {
    const RtpJitterBuffer::Counts& c = m_jitter.counts();
    m_stats.rtpGaps = c.lost;
    m_stats.rtpLate = c.late;
    m_stats.rtpDuplicates = c.duplicates;
    m_stats.rtpReordered = c.reordered;
    m_stats.rtpRestarts = c.restarts;
  }

  DatagramSocket m_socket;
  RtpJitterBuffer m_jitter;
};

}  // namespace

std::unique_ptr<LiveSource> makeRtpSource(const LiveUrl& url, std::chrono::milliseconds jitter) {
  return std::make_unique<RtpSource>(url, jitter);
}

}  // namespace qvplay
