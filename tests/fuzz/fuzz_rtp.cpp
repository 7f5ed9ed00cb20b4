// Datagrams through qvplay's RTP reader and jitter buffer, as its rtp
// source drives them: each datagram parsed, everything due popped at its
// arrival time, then the packet pushed. The clock comes from the input.
//
// Input: a byte of set-up (bit 0: wait for earlier packets at a start;
// bits 1-3: the wait), then records: a time step (bits 0-6 in ms, times 16
// with bit 7), a flags byte (bit 0: the same datagram again at once), a
// 16-bit little-endian length, that many bytes of datagram.
//
// Checks: the reader refuses RTCP, and its payload lies inside the datagram
// with the header's numbers; the buffer gives out only packets it held, each once, in sequence
// order within a sender's run (between restarts); it gives up a gap only
// once a packet after it has waited its time; after popping what is due it
// holds no more than kMaxHeld and nothing that it took in longer than its
// wait ago; a packet pushed again while held is a duplicate.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "rtp_jitter_buffer.h"
#include "rtp_packet.h"

namespace {

using qvplay::RtpJitterBuffer;
using Clock = RtpJitterBuffer::Clock;
using Verdict = RtpJitterBuffer::Verdict;

constexpr std::size_t kTag = sizeof(std::uint64_t);  // the harness's id before each payload

// RTCP's packet types (RFC 5761) where RTP has its marker and payload type.
bool isRtcp(const std::uint8_t* data) { return data[1] >= 200 && data[1] <= 204; }

// What became of a pushed packet, as far as the harness can tell.
enum class State { kHeld, kStray, kReleased, kDropped };

struct Pushed {
  std::uint16_t seq = 0;
  Verdict verdict = Verdict::kLate;
  std::uint64_t restarts = 0;  // the buffer's restarts once it was pushed
  Clock::time_point taken;     // when the buffer took it in to wait for its turn
  State state = State::kDropped;
};

class Harness {
 public:
  Harness(std::chrono::milliseconds wait, RtpJitterBuffer::Start start)
      : m_buffer(wait, start), m_wait(wait) {}

  void datagram(const std::uint8_t* data, std::size_t length, bool repeat) {
    qvplay::RtpPacket packet;
    if (!qvplay::parseRtpPacket(data, length, packet)) {
      // A plain header with nothing optional is always read, unless RTCP's.
      FUZZ_CHECK(
          !(length >= 12 && (data[0] & 0xF0) == 0x80 && (data[0] & 0x0F) == 0 && !isRtcp(data)));
      return;
    }
    FUZZ_CHECK(length >= 12 && (data[0] >> 6) == 2 && !isRtcp(data));
    FUZZ_CHECK(packet.payload >= data + 12 && packet.payload + packet.size <= data + length);
    FUZZ_CHECK(packet.seq == ((data[2] << 8) | data[3]));
    FUZZ_CHECK(packet.ssrc == ((std::uint32_t{data[8]} << 24) | (std::uint32_t{data[9]} << 16) |
                               (std::uint32_t{data[10]} << 8) | data[11]));
    drain();
    push(packet);
    if (!repeat) return;
    const bool queued = m_pushed.back().state == State::kHeld;
    const Verdict second = push(packet);
    if (queued) FUZZ_CHECK(second == Verdict::kDuplicate);
  }

  void advance(std::chrono::milliseconds step) { m_now += step; }

  // Pops everything due now, then checks what is left.
  void drain() {
    const std::uint64_t lostBefore = m_buffer.counts().lost;
    const bool overfull = m_buffer.held() > RtpJitterBuffer::kMaxHeld;
    // A gap is given up only once the packet after it has waited its time.
    bool waitedOut = false;
    for (std::uint64_t id : m_live) {
      waitedOut =
          waitedOut || (m_pushed[id].state == State::kHeld && m_now - m_pushed[id].taken >= m_wait);
    }
    std::vector<unsigned char> payload;
    while (m_buffer.pop(m_now, payload)) released(payload);
    if (m_buffer.counts().lost > lostBefore) FUZZ_CHECK(overfull || waitedOut);
    FUZZ_CHECK(m_buffer.due() > m_now);
    FUZZ_CHECK(m_buffer.held() <= RtpJitterBuffer::kMaxHeld);
    // Whatever is still held came within the wait.
    std::size_t recent = 0;
    for (std::uint64_t id : m_live) {
      if (m_pushed[id].state == State::kHeld && m_now - m_pushed[id].taken < m_wait) ++recent;
    }
    FUZZ_CHECK(m_buffer.held() <= recent);
  }

  void finish() {
    m_now += m_wait + std::chrono::milliseconds(1);
    drain();
    FUZZ_CHECK(m_buffer.held() == 0);
  }

 private:
  Verdict push(const qvplay::RtpPacket& packet) {
    const std::uint64_t id = m_pushed.size();
    std::vector<unsigned char> tagged(kTag + packet.size);
    std::memcpy(tagged.data(), &id, kTag);
    if (packet.size > 0) std::memcpy(tagged.data() + kTag, packet.payload, packet.size);
    const RtpJitterBuffer::Counts before = m_buffer.counts();
    const std::size_t heldBefore = m_buffer.held();
    const Verdict verdict =
        m_buffer.push(packet.ssrc, packet.seq, tagged.data(), tagged.size(), m_now);
    const RtpJitterBuffer::Counts& after = m_buffer.counts();
    const std::size_t grew = m_buffer.held() - heldBefore;
    FUZZ_CHECK(after.duplicates == before.duplicates + (verdict == Verdict::kDuplicate ? 1 : 0));
    FUZZ_CHECK((verdict == Verdict::kRestart) == (after.restarts > before.restarts));
    FUZZ_CHECK(after.lost < (std::uint64_t{1} << 62));  // never wrapped below zero
    Pushed p;
    p.seq = packet.seq;
    p.verdict = verdict;
    p.restarts = after.restarts;
    p.taken = m_now;
    const bool kept = verdict == Verdict::kHeld || verdict == Verdict::kRestart;
    const std::uint64_t late = after.late - before.late;
    FUZZ_CHECK(late <= 1 + (verdict == Verdict::kLate ? 1 : 0));
    if (late > (verdict == Verdict::kLate ? 1 : 0)) {
      // The packet kept aside far ahead (a stray) was given up: the stream
      // went on where it was, or another stray came.
      FUZZ_CHECK(m_hasStray);
      drop(m_stray);
    }
    if (!kept) {
      FUZZ_CHECK(grew == 0);
      p.state = State::kDropped;
    } else if (grew == 0) {
      // Kept aside: far ahead, until the next packet tells whether the sender
      // jumped there.
      FUZZ_CHECK(verdict == Verdict::kHeld && !m_hasStray);
      p.state = State::kStray;
      m_hasStray = true;
      m_stray = id;
    } else {
      p.state = State::kHeld;
      if (grew == 2) {
        // The jump confirmed: the stray waits in order from now on.
        FUZZ_CHECK(verdict == Verdict::kRestart && m_hasStray);
        m_pushed[m_stray].state = State::kHeld;
        m_pushed[m_stray].taken = m_now;
        m_hasStray = false;
      } else {
        FUZZ_CHECK(grew == 1);
      }
    }
    m_pushed.push_back(p);
    if (kept) m_live.insert(id);
    return verdict;
  }

  void drop(std::uint64_t id) {
    m_pushed[id].state = State::kDropped;
    m_live.erase(id);
    m_hasStray = false;
  }

  void released(const std::vector<unsigned char>& payload) {
    FUZZ_CHECK(payload.size() >= kTag);
    std::uint64_t id = 0;
    std::memcpy(&id, payload.data(), kTag);
    FUZZ_CHECK(id < m_pushed.size());
    Pushed& p = m_pushed[id];
    FUZZ_CHECK(p.state == State::kHeld);
    p.state = State::kReleased;
    m_live.erase(id);
    const std::uint64_t restarts = m_buffer.counts().restarts;
    // Pushed in the present run of the sender, as the one released before.
    const bool thisRun = p.restarts == restarts;
    if (thisRun && m_lastInRun && m_lastRestarts == restarts) {
      FUZZ_CHECK(static_cast<std::int16_t>(static_cast<std::uint16_t>(p.seq - m_lastSeq)) > 0);
    }
    m_lastInRun = thisRun;
    m_lastSeq = p.seq;
    m_lastRestarts = restarts;
  }

  RtpJitterBuffer m_buffer;
  const std::chrono::milliseconds m_wait;
  Clock::time_point m_now{};
  std::vector<Pushed> m_pushed;
  std::set<std::uint64_t> m_live;  // held or stray
  bool m_hasStray = false;
  std::uint64_t m_stray = 0;
  bool m_lastInRun = false;
  std::uint16_t m_lastSeq = 0;
  std::uint64_t m_lastRestarts = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const int kWaits[] = {100, 0, 1, 20, 40, 250, 1000, 5};
  const auto wait = std::chrono::milliseconds(kWaits[(data[0] >> 1) & 7]);
  Harness harness(wait, (data[0] & 1) != 0 ? RtpJitterBuffer::Start::kWaitForEarlier
                                           : RtpJitterBuffer::Start::kAtOnce);
  std::size_t at = 1;
  while (at + 4 <= size) {
    const std::uint8_t step = data[at];
    const bool repeat = (data[at + 1] & 1) != 0;
    std::size_t length = data[at + 2] | (static_cast<std::size_t>(data[at + 3]) << 8);
    at += 4;
    if (length > size - at) length = size - at;
    harness.advance(std::chrono::milliseconds((step & 0x7F) * ((step & 0x80) != 0 ? 16 : 1)));
    harness.datagram(data + at, length, repeat);
    at += length;
  }
  harness.finish();
  return 0;
}
