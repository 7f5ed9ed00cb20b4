/*
 * Puts MPEG-TS datagrams back in order by their continuity counters. push() reduces a datagram to
 * one run of counters per PID, drops it when its hash was seen lately, and holds it otherwise.
 * pop() releases the first held datagram that continues the counters last released, or gives a gap
 * up once the wait ends. release() records what went out in m_last and the ring m_gone, against
 * which later pushes are checked for repeats and late arrivals.
 */
#include "ts_reorder_buffer.h"

#include <algorithm>

namespace qvplay {

namespace {

constexpr std::size_t kTsPacket = 188;
constexpr std::uint16_t kNullPid = 0x1FFF;

std::uint64_t hashOf(const unsigned char* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

std::uint8_t nextCounter(std::uint8_t counter) {
  return static_cast<std::uint8_t>((counter + 1) & 0x0F);
}

}  // namespace

// A PID whose packets count 14, 15, 0 gives first 14 and last 0. Data that is not whole TS packets
// gives no runs: such a datagram follows anything and is never taken for a repeat.
std::vector<TsReorderBuffer::Run> TsReorderBuffer::runsOf(const unsigned char* data,
                                                          std::size_t size) {
  std::vector<Run> runs;
  if (size == 0 || size % kTsPacket != 0) return runs;
  for (const unsigned char* p = data; p < data + size; p += kTsPacket) {
    if (p[0] != 0x47) return {};
    const bool damaged = (p[1] & 0x80) != 0;
    const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const int control = (p[3] >> 4) & 0x3;
    // Only packets with a payload count on; a damaged one's counter is not
    // to be trusted.
    if (damaged || pid == kNullPid || (control & 0x1) == 0) continue;
    const auto counter = static_cast<std::uint8_t>(p[3] & 0x0F);
    // The flags byte p[5] exists only when the adaptation field's length p[4] is above zero. The
    // mark is kept from the PID's first counted packet, since only the run's start is compared
    // with what went before.
    const bool discontinuity = (control & 0x2) && p[4] > 0 && (p[5] & 0x80);
    Run* run = nullptr;
    for (Run& r : runs) {
      if (r.pid == pid) run = &r;
    }
    if (run == nullptr) {
      runs.push_back(Run{pid, counter, counter, discontinuity});
    } else {
      run->last = counter;
    }
  }
  return runs;
}

bool TsReorderBuffer::follows(const Held& h) const {
  if (h.afterSilence) return true;
  for (const Run& r : h.runs) {
    const std::int8_t last = m_last[r.pid];
    if (r.free || last == kUnknown) continue;
    if (r.first != nextCounter(static_cast<std::uint8_t>(last))) return false;
  }
  return true;
}

// Each shared PID must go on exactly, 15 being followed by 0, and at least one must be shared:
// datagrams without a common PID say nothing about their order.
bool TsReorderBuffer::leadsTo(const std::vector<Run>& from, const std::vector<Run>& to) {
  bool shared = false;
  for (const Run& r : to) {
    if (r.free) continue;
    for (const Run& s : from) {
      if (s.pid != r.pid) continue;
      if (r.first != nextCounter(s.last)) return false;
      shared = true;
    }
  }
  return shared;
}

// Looks through neighbours in the ring, newest pair first, for a gap that `h` fits: one ended at
// 4, the next began at 6, and `h` carries 5. Finding one proves that waiting pays, so the full
// wait is set again.
bool TsReorderBuffer::cameLate(const Held& h, Clock::time_point now) {
  const std::size_t gone = static_cast<std::size_t>(std::min<std::uint64_t>(m_out, m_gone.size()));
  for (std::size_t i = 1; i < gone; ++i) {
    const Gone& before = m_gone[(m_goneNext + m_gone.size() - 1 - i) % m_gone.size()];
    const Gone& after = m_gone[(m_goneNext + m_gone.size() - i) % m_gone.size()];
    // A gap that went by lately, which it fills: a datagram that overtook it
    // came no longer than the wait before it.
    if (now - after.arrived > m_maxWait) break;
    if (leadsTo(before.runs, after.runs)) continue;
    if (!leadsTo(before.runs, h.runs) || !leadsTo(h.runs, after.runs)) continue;
    m_wait = m_maxWait;
    m_lateAt = now;
    return true;
  }
  return false;
}

void TsReorderBuffer::push(const unsigned char* data, std::size_t size, Clock::time_point now) {
  Held h{{}, runsOf(data, size), now, m_in, 0, false};
  if (!h.runs.empty()) h.hash = hashOf(data, size);
  if (m_learn) {
    // Without a late datagram for kForgetLate the wait drops to zero, and a gap then holds nothing
    // back.
    if (m_wait.count() > 0 && now - m_lateAt > kForgetLate) m_wait = std::chrono::milliseconds(0);
    if (!h.runs.empty() && !follows(h) && cameLate(h, now)) ++m_counts.late;
  }
  // After a silence longer than the wait nothing it overtook can still be
  // on the way: a sender that starts again goes on from its first datagram.
  h.afterSilence = m_in > 0 && now - m_lastArrival > m_maxWait;
  ++m_in;
  m_lastArrival = now;
  if (!h.runs.empty() && repeated(h)) {
    ++m_counts.duplicates;
    return;
  }
  h.data.assign(data, data + size);
  m_held.push_back(std::move(h));
}

void TsReorderBuffer::release(std::size_t index, std::vector<unsigned char>& datagram) {
  Held& h = m_held[index];
  ++m_out;
  for (const Run& r : h.runs) m_last[r.pid] = static_cast<std::int8_t>(r.last);
  // `number` is the order of arrival: if 3 goes out before 2, m_latestOut is 4 when 2 follows, and
  // 3 < 4 counts it as reordered.
  if (h.number + 1 < m_latestOut) ++m_counts.reordered;
  m_latestOut = std::max(m_latestOut, h.number + 1);
  m_gone[m_goneNext] = Gone{h.runs, h.arrived, h.hash};
  m_goneNext = (m_goneNext + 1) % m_gone.size();
  datagram.swap(h.data);
  m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(index));
}

bool TsReorderBuffer::repeated(const Held& h) const {
  for (const Held& held : m_held) {
    if (!held.runs.empty() && held.hash == h.hash) return true;
  }
  // Until the ring has filled once, only its first m_out slots hold anything.
  const std::size_t gone = static_cast<std::size_t>(std::min<std::uint64_t>(m_out, m_gone.size()));
  for (std::size_t i = 0; i < gone; ++i) {
    if (!m_gone[i].runs.empty() && m_gone[i].hash == h.hash) return true;
  }
  return false;
}

std::size_t TsReorderBuffer::nextIndex() const {
  const std::size_t window = std::min(m_held.size(), kWindow);
  for (std::size_t i = 0; i < window; ++i) {
    if (follows(m_held[i])) return i;
  }
  return m_held.size();
}

bool TsReorderBuffer::pop(Clock::time_point now, std::vector<unsigned char>& datagram) {
  while (!m_held.empty()) {
    const std::size_t next = nextIndex();
    if (next < m_held.size()) {
      release(next, datagram);
      return true;
    }
    // The wait runs from the arrival of the longest held datagram; more than kMaxHeld of them end
    // it early.
    if (now - m_held.front().arrived < m_wait && m_held.size() <= kMaxHeld) return false;
    // What the held ones wait for is lost: the chain goes on from the
    // first held datagram that no other held one leads up to.
    ++m_counts.gaps;
    const std::size_t window = std::min(m_held.size(), kWindow);
    // With 7 held before 6, the 6 leads to the 7, so index 1 is the root. Counters wrap at 16, so
    // the held ones can lead to each other in a circle; then the front one goes.
    std::size_t root = 0;
    for (std::size_t i = 0; i < window; ++i) {
      bool led = false;
      for (std::size_t j = 0; j < window && !led; ++j) {
        led = j != i && leadsTo(m_held[j], m_held[i]);
      }
      if (!led) {
        root = i;
        break;
      }
    }
    release(root, datagram);
    return true;
  }
  return false;
}

// Mirrors the conditions of pop(), so both must change together, or a caller sleeping until this
// time wakes too early or too late.
TsReorderBuffer::Clock::time_point TsReorderBuffer::due() const {
  if (m_held.empty()) return Clock::time_point::max();
  if (nextIndex() < m_held.size() || m_held.size() > kMaxHeld) return Clock::time_point::min();
  return m_held.front().arrived + m_wait;
}

}  // namespace qvplay
