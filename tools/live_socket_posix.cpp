// The POSIX side of the live sources: name resolution, the datagram
// socket of udp and rtp, the ready signal (an eventfd) and the wait (poll).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "live_common.h"

namespace qvplay {

namespace {

// A UDP length field has 16 bits, so no ordinary datagram is cut short by this buffer.
constexpr std::size_t kMaxDatagram = 65536;

int asFd(std::intptr_t handle) { return static_cast<int>(handle); }

bool isMulticast(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

}  // namespace

// The address as "host:port" ("[v6]:port").
std::string addressText(const sockaddr* sa) {
  // The question mark stays if inet_ntop fails; the size holds the longest text of either family.
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  // Every family other than AF_INET is read as IPv6, so callers must pass one of the two. Port
  // 5004 on the loopback address gives "[::1]:5004".
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Resolves `url`'s host (empty: any local address when `passive`).
bool resolve(const LiveUrl& url, SocketKind kind, bool passive, addrinfo*& result,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == SocketKind::kDatagram ? SOCK_DGRAM : SOCK_STREAM;
  // The port is already a number, so no service name is looked up. AI_PASSIVE matters only with a
  // null host, where it yields the wildcard address to bind to.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string port = std::to_string(url.port);
  int r = getaddrinfo(url.host.empty() ? nullptr : url.host.c_str(), port.c_str(), &hints, &result);
  if (r != 0) {
    // EAI_SYSTEM means that the real reason is in errno; the other codes have their own texts.
    // After a failure there is no list for the caller to free.
    error = "cannot resolve host '" + url.host + "' of " + url.text + ": " +
            (r == EAI_SYSTEM ? errnoText(errno) : gai_strerror(r));
    return false;
  }
  return true;
}

void freeResolved(addrinfo* list) { freeaddrinfo(list); }

DatagramSocket::DatagramSocket() : m_buffer(kMaxDatagram) {}

DatagramSocket::~DatagramSocket() {
  // This also closes a socket that bindTo opened before a later step failed. m_ready is the same
  // descriptor and must not be closed as well.
  if (m_socket >= 0) ::close(asFd(m_socket));
}

bool DatagramSocket::open(const LiveUrl& url, std::string& error) {
  addrinfo* list = nullptr;
  if (!resolve(url, SocketKind::kDatagram, true, list, error)) return false;
  // Only the first address of the list is used. bindTo reads it in place, so the list is freed
  // afterwards.
  bool ok = bindTo(url, list, error);
  freeaddrinfo(list);
  return ok;
}

ssize_t DatagramSocket::receive() {
  iovec io{m_buffer.data(), m_buffer.size()};
  // Room for the two control messages that bindTo asks for, the drop counter and the time stamp,
  // aligned because the CMSG macros read headers in place.
  alignas(cmsghdr) unsigned char
      control[CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(asFd(m_socket), &msg, MSG_DONTWAIT);
  if (n < 0) return n;
  // The reading time is the fallback, kept when no usable kernel stamp comes with the datagram. An
  // empty datagram, with n of 0, gets a time too.
  m_arrived = std::chrono::steady_clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t dropped = 0;
      std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
      // The kernel counts drops since the socket was made, so the value replaces the old one
      // instead of being added to it.
      m_systemDrops = dropped;
    }
#ifdef SO_TIMESTAMPNS
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      // The stamp is on the system clock: its age moves to the steady one.
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      const auto since =
          std::chrono::system_clock::now().time_since_epoch() -
          (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
      // A datagram stamped at 100.00 s and read at 100.25 s has its arrival moved back by 250 ms.
      // An age that is not positive, or is 10 s or more, is ignored, as a system clock set in the
      // meantime could produce it.
      if (since > std::chrono::nanoseconds::zero() && since < std::chrono::seconds(10)) {
        m_arrived -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(since);
      }
    }
#endif
  }
  return n;
}

bool DatagramSocket::bindTo(const LiveUrl& url, const addrinfo* ai, std::string& error) {
  const std::string target = addressText(ai->ai_addr);
  m_socket = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  // The socket itself becomes readable when a datagram waits, so it serves as the ready handle.
  m_ready = m_socket;
  if (m_socket < 0) {
    error = "cannot open a socket for " + url.text + ": " + errnoText(errno);
    return false;
  }
  const bool multicast = isMulticast(ai->ai_addr);
  int one = 1;
  // Receivers of one group share its port; a unicast port stays ours alone.
  if (multicast) setsockopt(asFd(m_socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Room for bursts while the caller decodes or draws.
  int bytes = 4 << 20;
  // The system may grant less than these 4194304 bytes. The result is ignored, since a smaller
  // buffer still receives.
  setsockopt(asFd(m_socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // Tells our own drops apart from the network's.
  setsockopt(asFd(m_socket), SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
#ifdef SO_TIMESTAMPNS
  // When each datagram came, for the rtp reorder window.
  setsockopt(asFd(m_socket), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
#endif
  // The options come before this because SO_REUSEADDR has to be set before binding to take effect.
  if (::bind(asFd(m_socket), ai->ai_addr, ai->ai_addrlen) != 0) {
    error = "cannot receive on " + target + " (" + url.text + "): " + errnoText(errno);
    return false;
  }
  if (multicast && !join(url, ai, error)) return false;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The bound address is asked back from the system, so a port of 0 shows up as the one actually
  // assigned.
  getsockname(asFd(m_socket), reinterpret_cast<sockaddr*>(&bound), &len);
  m_where = addressText(reinterpret_cast<sockaddr*>(&bound));
  return true;
}

bool DatagramSocket::join(const LiveUrl& url, const addrinfo* ai, std::string& error) {
  int r = 0;
  if (ai->ai_family == AF_INET) {
    ip_mreq req{};
    req.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    // INADDR_ANY leaves the choice of interface to the system; in the IPv6 branch the zeroed
    // interface index does the same.
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    r = setsockopt(asFd(m_socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
  } else {
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    r = setsockopt(asFd(m_socket), IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req);
  }
  if (r != 0) {
    error = "cannot join the group of " + url.text + ": " + errnoText(errno);
    return false;
  }
  return true;
}

bool ReadySignal::open(std::string& error) {
  // It starts at zero, not signalled. Without EFD_NONBLOCK, clear() would block on a signal that
  // is not set.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    error = "cannot make an eventfd: " + errnoText(errno);
    return false;
  }
  m_handle = fd;
  return true;
}

void ReadySignal::close() {
  if (m_handle >= 0) ::close(asFd(m_handle));
  // Reset so that the destructor's call after an explicit close does nothing.
  m_handle = -1;
}

void ReadySignal::set() {
  std::uint64_t one = 1;
  ssize_t n = ::write(asFd(m_handle), &one, sizeof one);
  (void)n;  // the counter cannot overflow at this rate
}

void ReadySignal::clear() {
  // Each set() adds one and a single read takes the whole count: after three calls it returns 3
  // and leaves zero, so one clear() undoes them all.
  std::uint64_t count = 0;
  ssize_t n = ::read(asFd(m_handle), &count, sizeof count);
  (void)n;  // empty already: nothing to clear
}

void waitForReady(const std::vector<LiveWaitHandle>& handles, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(handles.size());
  // POLLIN suits both kinds of handle: a socket with a datagram waiting and an eventfd with a
  // count above zero.
  for (LiveWaitHandle h : handles) fds.push_back(pollfd{asFd(h), POLLIN, 0});
  // Which handle woke the wait is not passed on, so the caller has to try its sources. With no
  // handles this just sleeps for the timeout.
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  (void)r;  // an interrupted wait is a short one
}

}  // namespace qvplay
