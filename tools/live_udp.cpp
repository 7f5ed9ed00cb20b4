// udp: each datagram's payload is one unit, read on the caller's thread.
// MPEG-TS datagrams are put back in order by their continuity counters.
#include "live_common.h"
#include "ts_reorder_buffer.h"

namespace qvplay {

namespace {

class UdpSource : public LiveSource {
 public:
  UdpSource(LiveUrl url, std::chrono::milliseconds jitter)
      : LiveSource(std::move(url)), m_order(jitter, TsReorderBuffer::Wait::kLearned) {}

  bool open(std::string& error) override {
    if (!m_socket.open(m_url, error)) return false;
    markOpened();
    return true;
  }
  std::string where() const override { return m_socket.where(); }
  LiveWaitHandle readyHandle() const override { return m_socket.readyHandle(); }
  Clock::time_point due() const override { return m_order.due(); }

  // Each datagram goes into the buffer at its arrival time, and what may go
  // out then goes out before the next is read; a wait is given up at the
  // present time only once the socket is empty (as the rtp source does).
  Take take(std::vector<unsigned char>& unit) override {
    for (;;) {
      ssize_t n = m_socket.receive();
      m_stats.systemDrops = m_socket.systemDrops();
      if (n > 0) {
        ++m_stats.datagrams;
        m_order.push(m_socket.data(), static_cast<std::size_t>(n), m_socket.arrived());
        if (m_order.pop(m_socket.arrived(), unit)) return released(unit);
        continue;
      }
      if (n == 0) continue;
      if (m_order.pop(Clock::now(), unit)) return released(unit);
      countOrder();
      return Take::kNone;
    }
  }

 private:
  Take released(const std::vector<unsigned char>& unit) {
    countOrder();
    counted(unit.size());
    return Take::kUnit;
  }
  void countOrder() {
    const TsReorderBuffer::Counts& c = m_order.counts();
    m_stats.tsReordered = c.reordered;
    m_stats.tsGaps = c.gaps;
    m_stats.tsDuplicates = c.duplicates;
    m_stats.tsLate = c.late;
  }

  DatagramSocket m_socket;
  TsReorderBuffer m_order;
};

}  // namespace

std::unique_ptr<LiveSource> makeUdpSource(const LiveUrl& url, std::chrono::milliseconds jitter) {
  return std::make_unique<UdpSource>(url, jitter);
}

}  // namespace qvplay
