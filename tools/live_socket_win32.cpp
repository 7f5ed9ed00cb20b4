// The Windows side of the live sources: name resolution and the datagram
// socket of udp and rtp through Winsock, the ready signal (a manual-reset
// event) and the wait (WaitForMultipleObjects). A socket signals through
// an event of its own (WSAEventSelect), so sockets and reader threads are
// waited for alike.
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock: windows.h would otherwise bring the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "live_common.h"

namespace qvplay {

namespace {

constexpr std::size_t kMaxDatagram = 65536;

SOCKET asSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }
HANDLE asHandle(LiveWaitHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// Winsock's text for `code`, as errnoText gives errno's.
std::string socketErrorText(int code) {
  char text[256] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 &&
         (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) {
    text[--n] = '\0';
  }
  if (n == 0) std::snprintf(text, sizeof text, "socket error %d", code);
  return text;
}

// Winsock is started once for the process and left running: a source may
// be made at any time until the program ends.
bool startWinsock(std::string& error) {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) error = "cannot start Winsock: " + socketErrorText(started);
  return started == 0;
}

bool isMulticast(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

}  // namespace

std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

bool resolve(const LiveUrl& url, SocketKind kind, bool passive, addrinfo*& result,
             std::string& error) {
  if (!startWinsock(error)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == SocketKind::kDatagram ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string port = std::to_string(url.port);
  int r = getaddrinfo(url.host.empty() ? nullptr : url.host.c_str(), port.c_str(), &hints, &result);
  if (r != 0) {
    error = "cannot resolve host '" + url.host + "' of " + url.text + ": " + socketErrorText(r);
    return false;
  }
  return true;
}

void freeResolved(addrinfo* list) { freeaddrinfo(list); }

DatagramSocket::DatagramSocket() : m_buffer(kMaxDatagram) {}

DatagramSocket::~DatagramSocket() {
  if (asSocket(m_socket) != INVALID_SOCKET) closesocket(asSocket(m_socket));
  if (m_ready != -1) WSACloseEvent(asHandle(m_ready));
}

bool DatagramSocket::open(const LiveUrl& url, std::string& error) {
  addrinfo* list = nullptr;
  if (!resolve(url, SocketKind::kDatagram, true, list, error)) return false;
  bool ok = bindTo(url, list, error);
  freeaddrinfo(list);
  return ok;
}

ssize_t DatagramSocket::receive() {
  const SOCKET s = asSocket(m_socket);
  const int size = static_cast<int>(m_buffer.size());
  int n = recv(s, reinterpret_cast<char*>(m_buffer.data()), size, 0);
  if (n < 0) {
    // Nothing waiting (or an ICMP error left behind): the event goes back
    // to unset, and a datagram that came in meanwhile is read all the same.
    WSAResetEvent(asHandle(m_ready));
    n = recv(s, reinterpret_cast<char*>(m_buffer.data()), size, 0);
    if (n < 0) return -1;
  }
  m_arrived = std::chrono::steady_clock::now();
  return n;
}

bool DatagramSocket::bindTo(const LiveUrl& url, const addrinfo* ai, std::string& error) {
  const std::string target = addressText(ai->ai_addr);
  SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                        WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = "cannot open a socket for " + url.text + ": " + socketErrorText(WSAGetLastError());
    return false;
  }
  m_socket = static_cast<std::intptr_t>(s);
  const bool multicast = isMulticast(ai->ai_addr);
  BOOL one = TRUE;
  // Receivers of one group share its port; a unicast port stays ours alone.
  if (multicast) {
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  } else {
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  }
  // Room for bursts while the caller decodes or draws.
  int bytes = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    error = "cannot receive on " + target + " (" + url.text +
            "): " + socketErrorText(WSAGetLastError());
    return false;
  }
  if (multicast && !join(url, ai, error)) return false;
  // The socket becomes non-blocking with this, and sets the event while a
  // datagram is waiting.
  WSAEVENT event = WSACreateEvent();
  if (event == WSA_INVALID_EVENT || WSAEventSelect(s, event, FD_READ) != 0) {
    error = "cannot wait on the socket of " + url.text + ": " + socketErrorText(WSAGetLastError());
    if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
    return false;
  }
  m_ready = reinterpret_cast<LiveWaitHandle>(event);
  sockaddr_storage bound{};
  int len = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  m_where = addressText(reinterpret_cast<sockaddr*>(&bound));
  return true;
}

bool DatagramSocket::join(const LiveUrl& url, const addrinfo* ai, std::string& error) {
  const SOCKET s = asSocket(m_socket);
  int r = 0;
  if (ai->ai_family == AF_INET) {
    ip_mreq req{};
    req.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    r = setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req),
                   sizeof req);
  } else {
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    r = setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, reinterpret_cast<const char*>(&req),
                   sizeof req);
  }
  if (r != 0) {
    error = "cannot join the group of " + url.text + ": " + socketErrorText(WSAGetLastError());
    return false;
  }
  return true;
}

bool ReadySignal::open(std::string& error) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    error = "cannot make an event: " + socketErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  m_handle = reinterpret_cast<LiveWaitHandle>(event);
  return true;
}

void ReadySignal::close() {
  if (m_handle != -1) CloseHandle(asHandle(m_handle));
  m_handle = -1;
}

void ReadySignal::set() { SetEvent(asHandle(m_handle)); }

void ReadySignal::clear() { ResetEvent(asHandle(m_handle)); }

void waitForReady(const std::vector<LiveWaitHandle>& handles, int timeoutMs) {
  // One call waits for at most MAXIMUM_WAIT_OBJECTS; a wall with more live
  // ports is woken by the first of them and reads all the others on the
  // same turn anyway.
  std::vector<HANDLE> events;
  for (LiveWaitHandle h : handles) {
    if (events.size() == MAXIMUM_WAIT_OBJECTS) break;
    if (h != -1) events.push_back(asHandle(h));
  }
  const DWORD ms = static_cast<DWORD>(std::max(timeoutMs, 0));
  if (events.empty()) {
    Sleep(ms);
    return;
  }
  WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, ms);
}

}  // namespace qvplay
