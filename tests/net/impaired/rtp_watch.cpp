// Watches an RTP stream on its way to a receiver: takes every datagram
// that reaches LISTEN_PORT and passes it on at once to 127.0.0.1:TO_PORT,
// noting when each sequence number came. At the end it says what a
// receiver with a reorder window of WINDOW_MS could not have placed in
// order: a datagram that came more than the window after one with a later
// sequence number. The verdict on a datagram near the window's edge
// depends on the receiver's timer, so two counts bound it.
//
// usage: rtp_watch LISTEN_PORT TO_PORT WINDOW_MS
//   prints "listening" once bound, and at the end one line:
//   "datagrams N missing M duplicates D beyond_strict S beyond_loose L
//    max_late_ms X" (beyond_strict: later than the window by more than
//   kEdgeMs; beyond_loose: later than the window less kEdgeMs).
//   Ends 3 s after the last datagram, or after 120 s in all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

constexpr int kIdleMs = 3000;
constexpr int kMaxSeconds = 120;
constexpr double kEdgeMs = 10.0;
// How far back in arrival order a later sequence number is looked for.
constexpr double kLookBackMs = 2000.0;

struct Arrival {
  std::int64_t seq;  // extended past 16-bit wrap
  double ms;         // since the first datagram
};

// A sequence number extended against the highest one seen so far.
class SeqExtender {
 public:
  std::int64_t extend(std::uint16_t seq) {
    if (!m_started) {
      m_started = true;
      m_highest = seq;
      return seq;
    }
    const auto delta =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - (m_highest & 0xffff)));
    std::int64_t ext = m_highest + delta;
    m_highest = std::max(m_highest, ext);
    return ext;
  }

 private:
  bool m_started = false;
  std::int64_t m_highest = 0;
};

int udpSocket(std::uint32_t address, int port, sockaddr_in& where) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  where = sockaddr_in{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rtp_watch LISTEN_PORT TO_PORT WINDOW_MS\n");
    return 2;
  }
  const double windowMs = std::atof(argv[3]);
  sockaddr_in here{};
  int in = udpSocket(INADDR_ANY, std::atoi(argv[1]), here);
  int bytes = 4 << 20;
  setsockopt(in, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  if (in < 0 || ::bind(in, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) {
    std::perror("rtp_watch: bind");
    return 1;
  }
  sockaddr_in to{};
  int out = udpSocket(INADDR_LOOPBACK, std::atoi(argv[2]), to);
  if (out < 0) return 1;
  std::printf("listening\n");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point first{};
  std::vector<Arrival> arrivals;
  SeqExtender extender;
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    pollfd p{in, POLLIN, 0};
    int ready = ::poll(&p, 1, arrivals.empty() ? 1000 : kIdleMs);
    Clock::time_point now = Clock::now();
    if (ready <= 0) {
      if (!arrivals.empty() || now - start > std::chrono::seconds(kMaxSeconds)) break;
      continue;
    }
    ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
    if (n < 12) continue;
    ::sendto(out, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    if (arrivals.empty()) first = now;
    const auto seq = static_cast<std::uint16_t>((buffer[2] << 8) | buffer[3]);
    arrivals.push_back(
        {extender.extend(seq), std::chrono::duration<double, std::milli>(now - first).count()});
    if (now - start > std::chrono::seconds(kMaxSeconds)) break;
  }

  std::set<std::int64_t> seen;
  std::int64_t low = 0, high = -1;
  long duplicates = 0, strict = 0, loose = 0;
  double maxLate = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    if (!seen.insert(a.seq).second) {
      ++duplicates;
      continue;
    }
    if (i == 0 || a.seq < low) low = a.seq;
    if (i == 0 || a.seq > high) high = a.seq;
    // The first datagram to come with a later number opened the wait.
    double opened = a.ms;
    for (std::size_t j = i; j-- > 0 && a.ms - arrivals[j].ms <= kLookBackMs;) {
      if (arrivals[j].seq > a.seq) opened = arrivals[j].ms;
    }
    const double late = a.ms - opened;
    maxLate = std::max(maxLate, late);
    if (late > windowMs + kEdgeMs) ++strict;
    if (late > windowMs - kEdgeMs) ++loose;
  }
  const long distinct = static_cast<long>(seen.size());
  const long missing = arrivals.empty() ? 0 : static_cast<long>(high - low + 1) - distinct;
  std::printf(
      "datagrams %zu missing %ld duplicates %ld beyond_strict %ld beyond_loose %ld max_late_ms "
      "%.1f\n",
      arrivals.size(), missing, duplicates, strict, loose, maxLate);
  ::close(in);
  ::close(out);
  return 0;
}
