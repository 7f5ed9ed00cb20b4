// Datagrams through qvplay's reordering of plain udp MPEG-TS, as its udp
// source drives it: each datagram pushed at its arrival time, then
// everything that may go out popped. The clock comes from the input.
//
// Input: a byte of set-up (bits 0-2: the wait; bit 3: learned from the
// link, as the udp source has it, else fixed), then records: a time step
// (bits 0-6 in ms, times 16 with bit 7), a flags byte (bit 0: the same
// datagram again at once; bit 1: raw bytes instead of TS packets), then
// either a 16-bit little-endian length and that many raw bytes, or a count
// (1-7) of TS packets, two bytes each: PID (bits 0-1 of four), adaptation
// field control (bits 2-3), a discontinuity (bit 4), the error flag (bit 5);
// then the counter (bits 0-3). The harness writes its id over each
// datagram's last eight bytes (a TS packet's payload end).
//
// Checks: only datagrams pushed go out, each once; a datagram is dropped
// only as an exact repeat of one held or gone out; a wait is given up only
// once a held datagram has waited its time (or too many are held); after
// popping what is due nothing held came longer than the wait ago, never
// more than kMaxHeld, and due() lies ahead; the wait is the whole wait or,
// learned, none; at the end everything went out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_check.h"
#include "ts_reorder_buffer.h"

namespace {

using qvplay::TsReorderBuffer;
using Clock = TsReorderBuffer::Clock;
using Bytes = std::vector<unsigned char>;
constexpr std::size_t kTag = sizeof(std::uint64_t);

struct Pushed {
  Bytes data;
  Clock::time_point arrived;
  bool held = false;
  bool out = false;
};

class Harness {
 public:
  Harness(std::chrono::milliseconds wait, TsReorderBuffer::Wait how)
      : m_buffer(wait, how), m_maxWait(wait), m_learned(how == TsReorderBuffer::Wait::kLearned) {}

  void advance(std::chrono::milliseconds step) { m_now += step; }

  void datagram(Bytes data, bool repeat) {
    const std::uint64_t id = m_pushed.size();
    std::memcpy(data.data() + data.size() - kTag, &id, kTag);
    push(Pushed{data, m_now});
    drain();
    if (!repeat) return;
    push(Pushed{std::move(data), m_now});
    drain();
  }

  void finish() {
    m_now += m_maxWait + std::chrono::milliseconds(1);
    drain();
    FUZZ_CHECK(m_buffer.held() == 0);
    for (const Pushed& p : m_pushed) FUZZ_CHECK(p.out || !p.held);
  }

 private:
  void push(Pushed p) {
    const std::uint64_t duplicates = m_buffer.counts().duplicates;
    m_buffer.push(p.data.data(), p.data.size(), m_now);
    const bool dropped = m_buffer.counts().duplicates > duplicates;
    FUZZ_CHECK(m_buffer.counts().duplicates <= duplicates + 1);
    if (dropped) {
      // Only a repeat: the same bytes pushed before and not yet forgotten.
      bool seen = false;
      for (const Pushed& q : m_pushed) seen = seen || (q.held && q.data == p.data);
      FUZZ_CHECK(seen);
    } else {
      p.held = true;
      ++m_live;
    }
    m_pushed.push_back(std::move(p));
  }

  void drain() {
    const std::chrono::milliseconds wait = m_buffer.wait();
    FUZZ_CHECK(wait == m_maxWait || (m_learned && wait.count() == 0));
    const std::uint64_t gaps = m_buffer.counts().gaps;
    const bool overfull = m_buffer.held() > TsReorderBuffer::kMaxHeld;
    bool waitedOut = false;
    for (const Pushed& p : m_pushed) {
      waitedOut = waitedOut || (p.held && !p.out && m_now - p.arrived >= wait);
    }
    Bytes d;
    while (m_buffer.pop(m_now, d)) released(d);
    if (m_buffer.counts().gaps > gaps) FUZZ_CHECK(overfull || waitedOut);
    FUZZ_CHECK(m_buffer.held() == m_live);
    FUZZ_CHECK(m_buffer.held() <= TsReorderBuffer::kMaxHeld);
    FUZZ_CHECK(m_buffer.due() > m_now);
    for (const Pushed& p : m_pushed) {
      if (p.held && !p.out) FUZZ_CHECK(m_now - p.arrived < wait);
    }
  }

  void released(const Bytes& d) {
    FUZZ_CHECK(d.size() >= kTag);
    std::uint64_t id = 0;
    std::memcpy(&id, d.data() + d.size() - kTag, kTag);
    FUZZ_CHECK(id < m_pushed.size());
    // A repeat shares its original's id: the first of them held and not out.
    Pushed* p = nullptr;
    for (std::uint64_t i = id; i < m_pushed.size() && p == nullptr; ++i) {
      Pushed& q = m_pushed[i];
      if (q.held && !q.out && q.data == d) p = &q;
    }
    FUZZ_CHECK(p != nullptr);
    p->out = true;
    --m_live;
  }

  TsReorderBuffer m_buffer;
  const std::chrono::milliseconds m_maxWait;
  const bool m_learned;
  Clock::time_point m_now{};
  std::vector<Pushed> m_pushed;
  std::size_t m_live = 0;
};

constexpr std::uint16_t kPids[] = {0x100, 0x101, 0x000, 0x1FFF};

// TS packets from their two-byte descriptions; the id goes into the last
// packet's payload end.
Bytes tsPackets(const std::uint8_t* at, int count) {
  Bytes d;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t a = at[2 * i];
    const std::uint8_t b = at[2 * i + 1];
    unsigned char p[188] = {};
    const std::uint16_t pid = kPids[a & 3];
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>(((a & 0x20) ? 0x80 : 0) | (pid >> 8));
    p[2] = static_cast<unsigned char>(pid & 0xFF);
    const int control = (a >> 2) & 3;
    p[3] = static_cast<unsigned char>((control << 4) | (b & 0x0F));
    if (control & 2) {
      p[4] = 1;
      p[5] = (a & 0x10) ? 0x80 : 0;
    }
    d.insert(d.end(), p, p + sizeof p);
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const int kWaits[] = {100, 0, 1, 20, 40, 250, 1000, 5};
  Harness harness{
      std::chrono::milliseconds(kWaits[data[0] & 7]),
      (data[0] & 8) != 0 ? TsReorderBuffer::Wait::kLearned : TsReorderBuffer::Wait::kFixed};
  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t step = data[at];
    const std::uint8_t flags = data[at + 1];
    harness.advance(std::chrono::milliseconds((step & 0x7F) * ((step & 0x80) != 0 ? 16 : 1)));
    at += 2;
    Bytes d;
    if (flags & 2) {
      if (at + 2 > size) break;
      std::size_t length = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
      at += 2;
      if (length > size - at) length = size - at;
      d.assign(data + at, data + at + length);
      if (d.size() < kTag) d.resize(kTag);
      at += length;
    } else {
      const int count = 1 + data[at] % 7;
      ++at;
      if (at + 2 * static_cast<std::size_t>(count) > size) break;
      d = tsPackets(data + at, count);
      at += 2 * static_cast<std::size_t>(count);
    }
    harness.datagram(std::move(d), (flags & 1) != 0);
  }
  harness.finish();
  return 0;
}
