#include "live_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace qvplay {

namespace {

constexpr std::size_t kMaxDatagram = 65536;
// Units a reader thread keeps for a caller that falls behind (about 10 MB).
constexpr std::size_t kMaxQueuedUnits = 8192;
constexpr int kReconnectPauseMs = 300;

bool isMulticast(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

}  // namespace

std::string errnoText(int error) { return std::strerror(error); }

std::string avText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof text);
  return text;
}

std::string avReason(int error) {
  std::string text = avText(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The address as "host:port" ("[v6]:port").
std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Resolves `url`'s host (empty: any local address when `passive`).
bool resolve(const LiveUrl& url, int socktype, bool passive, addrinfo*& result,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string port = std::to_string(url.port);
  int r = getaddrinfo(url.host.empty() ? nullptr : url.host.c_str(), port.c_str(), &hints, &result);
  if (r != 0) {
    error = "cannot resolve host '" + url.host + "' of " + url.text + ": " +
            (r == EAI_SYSTEM ? errnoText(errno) : gai_strerror(r));
    return false;
  }
  return true;
}

DatagramSocket::DatagramSocket() : m_buffer(kMaxDatagram) {}

DatagramSocket::~DatagramSocket() {
  if (m_fd >= 0) ::close(m_fd);
}

bool DatagramSocket::open(const LiveUrl& url, std::string& error) {
  addrinfo* list = nullptr;
  if (!resolve(url, SOCK_DGRAM, true, list, error)) return false;
  bool ok = bindTo(url, list, error);
  freeaddrinfo(list);
  return ok;
}

ssize_t DatagramSocket::receive() {
  iovec io{m_buffer.data(), m_buffer.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint32_t))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t dropped = 0;
      std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
      m_systemDrops = dropped;
    }
  }
  return n;
}

bool DatagramSocket::bindTo(const LiveUrl& url, const addrinfo* ai, std::string& error) {
  const std::string target = addressText(ai->ai_addr);
  m_fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (m_fd < 0) {
    error = "cannot open a socket for " + url.text + ": " + errnoText(errno);
    return false;
  }
  const bool multicast = isMulticast(ai->ai_addr);
  int one = 1;
  // Receivers of one group share its port; a unicast port stays ours alone.
  if (multicast) setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Room for bursts while the caller decodes or draws.
  int bytes = 4 << 20;
  setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // Tells our own drops apart from the network's.
  setsockopt(m_fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  if (::bind(m_fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    error = "cannot receive on " + target + " (" + url.text + "): " + errnoText(errno);
    return false;
  }
  if (multicast && !join(url, ai, error)) return false;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  m_where = addressText(reinterpret_cast<sockaddr*>(&bound));
  return true;
}

bool DatagramSocket::join(const LiveUrl& url, const addrinfo* ai, std::string& error) {
  int r = 0;
  if (ai->ai_family == AF_INET) {
    ip_mreq req{};
    req.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    r = setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
  } else {
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    r = setsockopt(m_fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req);
  }
  if (r != 0) {
    error = "cannot join the group of " + url.text + ": " + errnoText(errno);
    return false;
  }
  return true;
}

bool ThreadedSource::open(std::string& error) {
  // A name that does not resolve is told here, not as a library's error.
  if (!m_url.host.empty()) {
    addrinfo* list = nullptr;
    if (!resolve(m_url, SOCK_STREAM, false, list, error)) return false;
    freeaddrinfo(list);
  }
  m_eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_eventFd < 0) {
    error = "cannot make an eventfd: " + errnoText(errno);
    return false;
  }
  markOpened();
  m_thread = std::thread([this] { readLoop(); });
  return true;
}

LiveSource::Take ThreadedSource::take(std::vector<unsigned char>& unit) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_queue.empty()) return Take::kNone;
  unit.swap(m_queue.front());
  m_queue.pop_front();
  if (m_queue.empty()) {
    std::uint64_t count = 0;
    ssize_t n = ::read(m_eventFd, &count, sizeof count);
    (void)n;  // empty already: nothing to clear
  }
  counted(unit.size());
  return Take::kUnit;
}

std::string ThreadedSource::failure() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failure;
}

std::string ThreadedSource::lastLoss() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastLoss;
}

std::string ThreadedSource::takeNotice() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string notice;
  notice.swap(m_notice);
  return notice;
}

std::string ThreadedSource::waitingNotice(const std::string& error,
                                          const std::string& reason) const {
  (void)error;
  return "waiting for " + m_url.text + " (" + reason + ")";
}

LiveStats ThreadedSource::stats() const {
  LiveStats s = m_stats;
  std::lock_guard<std::mutex> lock(m_mutex);
  s.connects = m_connects;
  s.overflow = m_overflow;
  return s;
}

void ThreadedSource::deliver(const unsigned char* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_queue.size() >= kMaxQueuedUnits) {
    ++m_overflow;
    return;
  }
  m_queue.emplace_back(data, data + size);
  std::uint64_t one = 1;
  ssize_t n = ::write(m_eventFd, &one, sizeof one);
  (void)n;  // the counter cannot overflow at this rate
}

void ThreadedSource::stopThread() {
  m_stop = true;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_eventFd >= 0) {
    ::close(m_eventFd);
    m_eventFd = -1;
  }
}

void ThreadedSource::readLoop() {
  bool everConnected = false;
  bool noticed = false;
  while (!stopping()) {
    std::string error, reason;
    if (!connect(error, reason)) {
      if (stopping()) break;
      if (!m_reconnect) {
        setEnd(everConnected ? "" : error, reason);
        break;
      }
      setEnd("", reason);
      // Said once: a source that is not there yet, or whose server is
      // down, is retried quietly from then on.
      if (!everConnected && !noticed) {
        noticed = true;
        std::string notice = waitingNotice(error, reason);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notice = notice;
      }
      pause();
      continue;
    }
    everConnected = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_connects;
      m_lastLoss.clear();
    }
    std::string why;
    while (!stopping() && readSome(why)) {
    }
    disconnect();
    if (stopping()) break;
    setEnd("", why);
    if (!m_reconnect) break;
    pause();
  }
}

void ThreadedSource::setEnd(const std::string& failure, const std::string& loss) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!failure.empty()) m_failure = failure;
  m_lastLoss = loss.empty() ? "the connection ended" : loss;
}

void ThreadedSource::pause() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait_for(lock, std::chrono::milliseconds(kReconnectPauseMs),
                  [this] { return stopping(); });
}

}  // namespace qvplay
