// A UDP relay on 127.0.0.1 that drops a seeded choice of datagrams, for
// loss tests. It holds each datagram until the next one has come, so that
// every dropped datagram is followed by one that gets through (a receiver
// can only see a gap that something follows).
//
// usage: lossy_relay TO_PORT PERMILLE SEED HEADER_BYTES
//        lossy_relay --free-port    (prints a UDP port free at the moment)
//   prints "port N" once it listens, and at the end
//   "dropped D datagrams with P ts packets of F"; HEADER_BYTES is what
//   precedes the TS packets in a datagram (0 for udp, 12 for rtp).
//   Ends 3 s after the last datagram, or after 120 s in all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kIdleMs = 3000;
constexpr int kMaxSeconds = 120;
// The start (tables, the first key frame) always gets through.
constexpr unsigned long kSpared = 50;

}  // namespace

// A UDP socket bound to 127.0.0.1 at a port the system chooses.
int boundSocket(sockaddr_in& here) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  here = sockaddr_in{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) return -1;
  socklen_t len = sizeof here;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &len);
  return fd;
}

int main(int argc, char** argv) {
  sockaddr_in here{};
  if (argc == 2 && std::string(argv[1]) == "--free-port") {
    int fd = boundSocket(here);
    if (fd < 0) return 1;
    std::printf("%u\n", ntohs(here.sin_port));
    ::close(fd);
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: lossy_relay TO_PORT PERMILLE SEED HEADER_BYTES\n");
    return 2;
  }
  const int toPort = std::atoi(argv[1]);
  const int permille = std::atoi(argv[2]);
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  const long header = std::atol(argv[4]);

  int in = boundSocket(here);
  int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (in < 0 || out < 0) {
    std::perror("lossy_relay: socket");
    return 1;
  }
  int bytes = 4 << 20;
  ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  std::printf("port %u\n", ntohs(here.sin_port));
  std::fflush(stdout);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(toPort));
  std::uniform_int_distribution<int> dice(0, 999);

  std::vector<unsigned char> held(65536), next(65536);
  ssize_t heldSize = -1;
  unsigned long seen = 0, dropped = 0, droppedTs = 0;
  auto forward = [&](const unsigned char* data, ssize_t size) {
    ::sendto(out, data, static_cast<std::size_t>(size), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kMaxSeconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, seen == 0 ? 1000 : kIdleMs) <= 0) {
      if (seen > 0) break;  // the sender has finished
      continue;
    }
    ssize_t n = ::recv(in, next.data(), next.size(), 0);
    if (n <= 0) continue;
    ++seen;
    if (heldSize >= 0) {
      if (seen > kSpared && dice(random) < permille) {
        ++dropped;
        droppedTs += static_cast<unsigned long>((heldSize - header) / 188);
      } else {
        forward(held.data(), heldSize);
      }
    }
    held.swap(next);
    heldSize = n;
  }
  if (heldSize >= 0) forward(held.data(), heldSize);
  std::printf("dropped %lu datagrams with %lu ts packets of %lu\n", dropped, droppedTs, seen);
  return 0;
}
