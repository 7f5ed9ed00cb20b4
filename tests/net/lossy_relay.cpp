// A UDP relay on 127.0.0.1 that drops a seeded choice of datagrams, for
// loss tests, and holds back another choice for 40 ms, so that what comes
// meanwhile overtakes it (a reordering link). It holds each datagram until the next one has come,
// so that every dropped datagram is followed by one that gets through (a
// receiver can only see a gap that something follows).
//
// usage: lossy_relay TO_PORT PERMILLE SEED HEADER_BYTES [REORDER_PERMILLE]
//        lossy_relay --free-port    (prints a UDP port free at the moment)
//   prints "port N" once it listens, and at the end
//   "dropped D datagrams with P ts packets of F" and "reordered R";
//   HEADER_BYTES is what precedes the TS packets in a datagram (0 for udp,
//   12 for rtp). Ends 3 s after the last datagram, or after 120 s in all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kIdleMs = 3000;
constexpr int kMaxSeconds = 120;
// The start (tables, the first key frame) always gets through.
constexpr unsigned long kSpared = 50;
// How long a datagram is held back.
constexpr auto kReorderDelay = std::chrono::milliseconds(40);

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
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: lossy_relay TO_PORT PERMILLE SEED HEADER_BYTES [REORDER_PERMILLE]\n");
    return 2;
  }
  const int toPort = std::atoi(argv[1]);
  const int permille = std::atoi(argv[2]);
  const auto seed = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  std::mt19937 random(seed);
  // Its own stream, so that the drops stay those of the seed alone.
  std::mt19937 reorderRandom(seed + 1);
  const long header = std::atol(argv[4]);
  const int reorderPermille = argc == 6 ? std::atoi(argv[5]) : 0;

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
  unsigned long seen = 0, dropped = 0, droppedTs = 0, reordered = 0;
  auto send = [&](const unsigned char* data, std::size_t size) {
    ::sendto(out, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  using Clock = std::chrono::steady_clock;
  struct Delayed {
    std::vector<unsigned char> data;
    Clock::time_point due;
  };
  std::deque<Delayed> delayed;  // in the order they are due
  auto sendDue = [&](Clock::time_point now) {
    while (!delayed.empty() && delayed.front().due <= now) {
      send(delayed.front().data.data(), delayed.front().data.size());
      delayed.pop_front();
    }
  };
  auto forward = [&](const unsigned char* data, ssize_t size) {
    const auto n = static_cast<std::size_t>(size);
    if (seen > kSpared && dice(reorderRandom) < reorderPermille) {
      ++reordered;
      delayed.push_back(
          Delayed{std::vector<unsigned char>(data, data + n), Clock::now() + kReorderDelay});
      return;
    }
    send(data, n);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kMaxSeconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{in, POLLIN, 0};
    int timeout = seen == 0 ? 1000 : kIdleMs;
    if (!delayed.empty()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(delayed.front().due - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, ms.count()));
    }
    const int ready = ::poll(&p, 1, timeout);
    sendDue(Clock::now());
    if (ready <= 0) {
      if (seen > 0 && delayed.empty() && timeout == kIdleMs) break;  // the sender has finished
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
  for (const Delayed& d : delayed) send(d.data.data(), d.data.size());
  std::printf("dropped %lu datagrams with %lu ts packets of %lu\n", dropped, droppedTs, seen);
  std::printf("reordered %lu\n", reordered);
  return 0;
}
