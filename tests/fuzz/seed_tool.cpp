// Turns what real muxers and senders wrote into the fuzz targets' input
// forms (tests/fuzz/make-seeds runs it):
//   seed_tool chunks IN OUT FLAGS         a stream as fuzz_stream's packets (1316 bytes each)
//   seed_tool drop IN OUT EVERY           every EVERY-th TS packet of IN left out
//   seed_tool capture PORT SECONDS OUT    RTP datagrams to 127.0.0.1:PORT (0: a free one,
//                                         printed) as fuzz_rtp records, until SECONDS pass
//                                         or none came for a second
//   seed_tool vary IN OUT reorder|dup|drop  fuzz_rtp (or raw fuzz_ts_reorder) records with a
//                                         link's faults
//   seed_tool udp IN OUT                  a stream as fuzz_ts_reorder's raw datagrams (1316
//                                         bytes each, 4 ms apart)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Ends the process with status 1 when the file cannot be opened, so callers use the result
// unchecked. An empty file gives an empty vector.
Bytes readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "seed_tool: cannot read %s\n", path);
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const char* path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "seed_tool: cannot write %s\n", path);
    std::exit(1);
  }
}

// Low byte first, as the targets read it: 1316 (0x0524) becomes 24 05. Only 16 bits are kept, so n
// must stay below 65536.
void putLength(Bytes& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
}

// One fuzz_rtp record: time step, flags, length, datagram.
struct Record {
  std::uint8_t step = 0;
  // For fuzz_ts_reorder, bit 0 sends the datagram twice and bit 1 marks raw bytes.
  std::uint8_t flags = 0;
  Bytes datagram;
};

// Below 128 ms the step is exact. From there bit 7 is set and the low bits count units of 16 ms,
// rounded down and capped at 127 (2032 ms). So 300 ms gives 18 units, 0x92, which plays back as
// 288 ms. A negative time becomes 0.
std::uint8_t stepOf(long long ms) {
  if (ms < 128) return static_cast<std::uint8_t>(ms < 0 ? 0 : ms);
  return static_cast<std::uint8_t>(0x80 | std::min(ms / 16, 127LL));
}

// Undoes writeRecords and returns the set-up byte with the records. Empty input gives set-up 0 and
// no records; fewer than four bytes left over at the end are ignored.
std::pair<std::uint8_t, std::vector<Record>> readRecords(const Bytes& in) {
  std::vector<Record> records;
  std::size_t at = 1;
  while (at + 4 <= in.size()) {
    Record r;
    r.step = in[at];
    r.flags = in[at + 1];
    const std::size_t n = in[at + 2] | (static_cast<std::size_t>(in[at + 3]) << 8);
    at += 4;
    // A length that runs past the end of the input is cut to the bytes present; the full n added
    // below then ends the loop.
    r.datagram.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                      in.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, in.size())));
    at += n;
    records.push_back(std::move(r));
  }
  return {in.empty() ? std::uint8_t{0} : in[0], records};
}

Bytes writeRecords(std::uint8_t setup, const std::vector<Record>& records) {
  Bytes out{setup};
  for (const Record& r : records) {
    out.push_back(r.step);
    out.push_back(r.flags);
    putLength(out, r.datagram.size());
    out.insert(out.end(), r.datagram.begin(), r.datagram.end());
  }
  return out;
}

// Writes the flags byte, then length-prefixed pieces without step or flags bytes. 1316 is seven TS
// packets of 188 bytes; the last piece may be shorter, so 3000 bytes give 1316, 1316 and 368.
int chunks(const char* in, const char* out, int flags) {
  const Bytes stream = readFile(in);
  Bytes result{static_cast<std::uint8_t>(flags)};
  for (std::size_t at = 0; at < stream.size(); at += 1316) {
    const std::size_t n = std::min<std::size_t>(1316, stream.size() - at);
    putLength(result, n);
    result.insert(result.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  writeFile(out, result);
  return 0;
}

int udp(const char* in, const char* out) {
  const Bytes stream = readFile(in);
  std::vector<Record> records;
  for (std::size_t at = 0; at < stream.size(); at += 1316) {
    Record r;
    r.step = 4;
    // Without this bit fuzz_ts_reorder would take the byte after the flags as a packet count, not
    // as the start of a length.
    r.flags = 2;  // raw bytes
    r.datagram.assign(
        stream.begin() + static_cast<std::ptrdiff_t>(at),
        stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1316, stream.size())));
    records.push_back(std::move(r));
  }
  // The wait qvplay gives (100 ms), learned from the link as its udp source does.
  writeFile(out, writeRecords(0x08, records));
  return 0;
}

int drop(const char* in, const char* out, int every) {
  const Bytes stream = readFile(in);
  Bytes result;
  for (std::size_t at = 0, i = 1; at < stream.size(); at += 188, ++i) {
    // Packets count from 1, so EVERY 3 leaves out the 3rd, 6th and 9th, and 1 leaves out all. Zero
    // or less keeps everything, and the test also guards the division.
    if (every > 0 && i % static_cast<std::size_t>(every) == 0) continue;
    result.insert(result.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 188, stream.size())));
  }
  writeFile(out, result);
  return 0;
}

int capture(int port, int seconds, const char* out) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("seed_tool: bind");
    return 1;
  }
  socklen_t length = sizeof addr;
  // With port 0 the system picks the port at bind, so the real number has to be read back before
  // it is printed.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  // Ready: the sender may start.
  std::printf("listening %d\n", ntohs(addr.sin_port));
  // Output to a pipe is buffered; without the flush a script waiting for this line would not see
  // it until the capture ends.
  std::fflush(stdout);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  Clock::time_point last{};
  bool any = false;
  std::vector<Record> records;
  // Larger than any UDP datagram over IPv4, so recv cuts nothing and each length fits in 16 bits.
  Bytes buffer(65536);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Until the first datagram, short waits keep the deadline checked. Afterwards one silent
    // second ends the capture, which can thus overrun the deadline by up to a second.
    if (poll(&p, 1, any ? 1000 : 100) <= 0) {
      if (any) break;
      continue;
    }
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    const Clock::time_point now = Clock::now();
    Record r;
    r.step =
        any ? stepOf(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()) : 0;
    r.datagram.assign(buffer.begin(), buffer.begin() + n);
    records.push_back(std::move(r));
    last = now;
    any = true;
  }
  close(fd);
  if (records.empty()) {
    std::fprintf(stderr, "seed_tool: nothing arrived on port %d\n", port);
    return 1;
  }
  // Wait for earlier packets at a start and 100 ms for gaps, as qvplay does.
  writeFile(out, writeRecords(0x01, records));
  return 0;
}

// Handles only records with a 16-bit length; the set-up byte passes through unchanged.
int vary(const char* in, const char* out, const std::string& how) {
  auto [setup, records] = readRecords(readFile(in));
  if (how == "reorder") {
    // Swaps records 5 and 6, 12 and 13, and so on. Each time step moves with its datagram.
    for (std::size_t i = 5; i + 1 < records.size(); i += 7) std::swap(records[i], records[i + 1]);
  } else if (how == "dup") {
    for (std::size_t i = 3; i < records.size(); i += 5) records[i].flags |= 1;
  } else if (how == "drop") {
    std::vector<Record> kept;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Leaves out records 4, 13, 22 and so on. Their time steps go too, so what follows arrives
      // earlier by that much.
      if (i % 9 != 4) kept.push_back(std::move(records[i]));
    }
    records = std::move(kept);
  } else {
    std::fprintf(stderr, "seed_tool: vary reorder|dup|drop\n");
    return 2;
  }
  writeFile(out, writeRecords(setup, records));
  return 0;
}

}  // namespace

// Returns 0 on success, 1 when reading, writing or capturing fails, and 2 for wrong usage. A
// number that does not parse counts as 0.
int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "chunks" && argc == 5) return chunks(argv[2], argv[3], std::atoi(argv[4]));
  if (what == "drop" && argc == 5) return drop(argv[2], argv[3], std::atoi(argv[4]));
  if (what == "capture" && argc == 5) {
    return capture(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  }
  if (what == "vary" && argc == 5) return vary(argv[2], argv[3], argv[4]);
  if (what == "udp" && argc == 4) return udp(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: seed_tool chunks IN OUT FLAGS | drop IN OUT EVERY | capture PORT SECONDS "
               "OUT | vary IN OUT reorder|dup|drop | udp IN OUT\n");
  return 2;
}
