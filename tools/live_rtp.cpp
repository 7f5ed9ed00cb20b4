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
      : LiveSource(std::move(url)), m_jitter(jitter, RtpJitterBuffer::Start::kWaitForEarlier) {}

  bool open(std::string& error) override {
    if (!m_socket.open(m_url, error)) return false;
    markOpened();
    return true;
  }
  std::string where() const override { return m_socket.where(); }
  LiveWaitHandle readyHandle() const override { return m_socket.readyHandle(); }
  Clock::time_point due() const override {
    return m_hasPending ? Clock::time_point::min() : m_jitter.due();
  }

  // Reads datagrams into the jitter buffer until it lets one go out or the
  // socket has none left. The buffer sees them in the order of their
  // arrival times: what was due before a datagram came goes out before it
  // is taken in, and a gap is given up at the present time only once the
  // socket is empty, so a reader held up for a while gives up no more than
  // one that kept up.
  Take take(std::vector<unsigned char>& unit) override {
    for (;;) {
      if (m_hasPending) {
        if (m_jitter.pop(m_socket.arrived(), unit)) {
          if (released(unit)) return Take::kUnit;
          continue;
        }
        // The datagram still lies in the socket's buffer: nothing was
        // received since.
        m_hasPending = false;
        m_jitter.push(m_pending.ssrc, m_pending.seq, m_pending.payload, m_pending.size,
                      m_socket.arrived());
        continue;
      }
      ssize_t n = m_socket.receive();
      m_stats.systemDrops = m_socket.systemDrops();
      if (n >= 0) {
        if (n == 0) continue;
        ++m_stats.datagrams;
        if (!parseRtpPacket(m_socket.data(), static_cast<std::size_t>(n), m_pending)) {
          ++m_stats.malformed;
          continue;
        }
        m_hasPending = true;
        continue;
      }
      if (m_jitter.pop(Clock::now(), unit)) {
        if (released(unit)) return Take::kUnit;
        continue;
      }
      countJitter();
      return Take::kNone;
    }
  }

 private:
  // Counts a payload that went out; false for an empty one (skipped).
  bool released(const std::vector<unsigned char>& unit) {
    countJitter();
    if (unit.empty()) return false;
    counted(unit.size());
    return true;
  }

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
  // A datagram received and not yet taken into the buffer.
  bool m_hasPending = false;
  RtpPacket m_pending;
};

}  // namespace

std::unique_ptr<LiveSource> makeRtpSource(const LiveUrl& url, std::chrono::milliseconds jitter) {
  return std::make_unique<RtpSource>(url, jitter);
}

}  // namespace qvplay
