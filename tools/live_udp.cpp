// udp: each datagram's payload is one unit, read on the caller's thread.
#include "live_common.h"

namespace qvplay {

namespace {

class UdpSource : public LiveSource {
 public:
  explicit UdpSource(LiveUrl url) : LiveSource(std::move(url)) {}

  bool open(std::string& error) override {
    if (!m_socket.open(m_url, error)) return false;
    // Starts the silence clock only once the socket is bound, so secondsSilent() does not count
    // the time spent resolving the host.
    markOpened();
    return true;
  }
  std::string where() const override { return m_socket.where(); }
  LiveWaitHandle readyHandle() const override { return m_socket.readyHandle(); }

  // Hands out at most one datagram a call; the caller repeats it until kNone to empty the socket.
  Take take(std::vector<unsigned char>& unit) override {
    for (;;) {
      ssize_t n = m_socket.receive();
      m_stats.systemDrops = m_socket.systemDrops();
      if (n < 0) return Take::kNone;
      // A datagram without payload is no unit, yet others may wait behind it, so the loop reads
      // on.
      if (n == 0) continue;
      unit.assign(m_socket.data(), m_socket.data() + n);
      counted(unit.size());
      return Take::kUnit;
    }
  }

 private:
  DatagramSocket m_socket;
};

}  // namespace

std::unique_ptr<LiveSource> makeUdpSource(const LiveUrl& url) {
  return std::make_unique<UdpSource>(url);
}

}  // namespace qvplay
