/*
 * Cuts a media file into pieces and gives each a due time in seconds from the start.
 * StreamFeeder::open looks at the first bytes to choose the time source: the program clock that
 * PcrClock reads out of the pieces, or the count of bytes already given out at a fixed bit rate.
 * Either is divided by the play-out rate, and fast mode replaces it with zero. open must succeed
 * before next is called, since next reads from the open file.
 */
#include "stream_feeder.h"

#include <cerrno>
#include <cstring>

namespace qvplay {

namespace {

constexpr std::size_t kTsPacket = 188;
constexpr double kPcrHz = 27000000.0;
// A clock step larger than this (or backwards) is a discontinuity, not time.
constexpr double kMaxClockStep = 10.0;

}  // namespace

bool PcrClock::feed(const unsigned char* data, std::size_t size, double& seconds) {
  bool found = false;
  m_partial.insert(m_partial.end(), data, data + size);
  std::size_t pos = 0;
  while (m_partial.size() - pos >= kTsPacket) {
    if (m_partial[pos] != 0x47) {
      ++pos;  // lost sync: look for the next sync byte
      continue;
    }
    double t = 0.0;
    // parsePacket comes first in the test so that the clock state follows every packet, even after
    // the time to report is found.
    if (parsePacket(&m_partial[pos], t) && !found) {
      seconds = t;
      found = true;
    }
    pos += kTsPacket;
  }
  m_partial.erase(m_partial.begin(), m_partial.begin() + static_cast<std::ptrdiff_t>(pos));
  return found;
}

bool PcrClock::parsePacket(const unsigned char* p, double& seconds) {
  int pid = ((p[1] & 0x1f) << 8) | p[2];
  int adaptation = (p[3] >> 4) & 3;
  if ((adaptation & 2) == 0) return false;
  int length = p[4];
  // Seven bytes hold the flags and the 6-byte clock reference; a shorter field cannot carry one.
  if (length < 7 || (p[5] & 0x10) == 0) return false;
  if (m_clockPid < 0) m_clockPid = pid;
  if (pid != m_clockPid) return false;
  std::uint64_t base = (static_cast<std::uint64_t>(p[6]) << 25) |
                       (static_cast<std::uint64_t>(p[7]) << 17) |
                       (static_cast<std::uint64_t>(p[8]) << 9) |
                       (static_cast<std::uint64_t>(p[9]) << 1) | (p[10] >> 7);
  std::uint64_t ext = (static_cast<std::uint64_t>(p[10] & 1) << 8) | p[11];
  std::uint64_t pcr = base * 300 + ext;
  if (!m_haveOrigin) {
    m_haveOrigin = true;
    m_origin = pcr;
    m_last = pcr;
  }
  double step = (static_cast<double>(pcr) - static_cast<double>(m_last)) / kPcrHz;
  if (step < 0.0 || step > kMaxClockStep) {
    // Carry the time reached so far over the jump.
    m_offset += (static_cast<double>(m_last) - static_cast<double>(m_origin)) / kPcrHz;
    // The new origin makes this reference report the offset alone: with the old origin at
    // 27,000,000 and the last reference at 270,000,000, the offset has grown by 9 s.
    m_origin = pcr;
  }
  m_last = pcr;
  seconds = m_offset + (static_cast<double>(pcr) - static_cast<double>(m_origin)) / kPcrHz;
  return true;
}

StreamFeeder::~StreamFeeder() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool StreamFeeder::open(const std::string& path, std::uint32_t packetBytes, std::string& error) {
  m_file = std::fopen(path.c_str(), "rb");
  if (m_file == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  m_packetBytes = packetBytes;
  unsigned char head[kTsPacket * 3];
  std::size_t n = std::fread(head, 1, sizeof head, m_file);
  // A single 0x47 can be chance, so three at 188-byte spacing are asked for; a file shorter than
  // 564 bytes is paced by bit rate.
  m_isTs =
      n == sizeof head && head[0] == 0x47 && head[kTsPacket] == 0x47 && head[2 * kTsPacket] == 0x47;
  std::rewind(m_file);
  return true;
}

void StreamFeeder::setPacing(double rate, std::uint32_t kbps, bool fast) {
  m_rate = rate;
  m_kbps = kbps;
  m_fast = fast;
}

PacketSource::Next StreamFeeder::next(std::vector<unsigned char>& packet, double& due) {
  packet.resize(m_packetBytes);
  std::size_t n = std::fread(packet.data(), 1, m_packetBytes, m_file);
  packet.resize(n);
  if (n == 0) return Next::kEnd;
  double clockTime = 0.0;
  if (m_fast) {
    due = 0.0;
  } else if (m_isTs) {
    if (m_clock.feed(packet.data(), n, clockTime)) m_lastDue = clockTime / m_rate;
    due = m_lastDue;  // packets between clock references go with the last one
  } else {
    // m_bytes does not yet hold this packet, so the first is due at 0; at 4000 kbit/s and rate 1,
    // 1316 bytes put the second at 2.632 ms.
    due = static_cast<double>(m_bytes) * 8.0 / (static_cast<double>(m_kbps) * 1000.0) / m_rate;
  }
  m_bytes += n;
  return Next::kPacket;
}

}  // namespace qvplay
