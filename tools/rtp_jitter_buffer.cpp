#include "rtp_jitter_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qvplay {

namespace {

// RFC 3550's bounds: a number this far ahead is a gap to wait out, this
// far behind a late or repeated packet; anything farther is a jump.
constexpr std::uint16_t kMaxDropout = 3000;
constexpr std::uint16_t kMaxMisorder = 1000;
// A jump is a restart once a packet within this many numbers of it follows.
constexpr int kProbeSpan = 16;
// Consecutive repeats behind the window: a sender that restarted there.
constexpr int kBehindRestartRun = 8;
// Extended numbers start here, so that numbers behind the first stay positive.
constexpr std::uint64_t kBase = 1 << 16;

}  // namespace

RtpJitterBuffer::Verdict RtpJitterBuffer::push(std::uint32_t ssrc, std::uint16_t seq,
                                               const unsigned char* payload, std::size_t size,
                                               Clock::time_point now) {
  if (!m_started) {
    start(ssrc, seq, now);
    hold(m_next, payload, size, now);
    return Verdict::kHeld;
  }
  if (ssrc != m_ssrc) {
    if (m_hadSender && ssrc == m_previousSsrc) {
      ++m_counts.late;
      return Verdict::kLate;
    }
    m_previousSsrc = m_ssrc;
    m_hadSender = true;
    restart();
    start(ssrc, seq, now);
    hold(m_next, payload, size, now);
    return Verdict::kRestart;
  }
  const auto ahead = static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(m_next));
  if (ahead < kMaxDropout) {
    m_behindRun = 0;
    dropStray();  // the stream went on where it was
    const std::uint64_t ext = m_next + ahead;
    if (m_held.count(ext) != 0) {
      ++m_counts.duplicates;
      return Verdict::kDuplicate;
    }
    hold(ext, payload, size, now);
    return Verdict::kHeld;
  }
  const auto back = static_cast<std::uint16_t>(static_cast<std::uint16_t>(m_next) - seq);
  if (m_opening && back <= kMaxMisorder) {
    // Before the first packet, while it waits: the sequence begins here.
    m_next = m_first = m_next - back;
    hold(m_next, payload, size, now);
    return Verdict::kHeld;
  }
  if (back <= kMaxMisorder) return behind(seq, m_next - back, payload, size, now);
  return jumped(seq, payload, size, now);
}

RtpJitterBuffer::Verdict RtpJitterBuffer::behind(std::uint16_t seq, std::uint64_t ext,
                                                 const unsigned char* payload, std::size_t size,
                                                 Clock::time_point now) {
  // Before the first packet this sender was taken up with, nothing is known.
  const Past past = ext < m_first ? Past::kUnknown : pastOf(ext);
  if (past != Past::kOut) {
    if (past == Past::kGivenUp) {
      // It was counted lost when its wait ended; it came, only too late.
      pastOf(ext) = Past::kOut;
      --m_counts.lost;
    }
    ++m_counts.late;
    m_behindRun = 0;
    return Verdict::kLate;
  }
  m_behindRun =
      m_behindRun > 0 && seq == static_cast<std::uint16_t>(m_behindSeq + 1) ? m_behindRun + 1 : 1;
  m_behindSeq = seq;
  if (m_behindRun < kBehindRestartRun) {
    ++m_counts.duplicates;
    return Verdict::kDuplicate;
  }
  // The run's earlier packets stay counted as repeats.
  restart();
  start(m_ssrc, seq, now);
  hold(m_next, payload, size, now);
  return Verdict::kRestart;
}

RtpJitterBuffer::Verdict RtpJitterBuffer::jumped(std::uint16_t seq, const unsigned char* payload,
                                                 std::size_t size, Clock::time_point now) {
  const int apart = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - m_straySeq));
  if (m_hasStray && apart != 0 && std::abs(apart) <= kProbeSpan) {
    // Confirmed: the sender goes on from the lower of the two.
    Held stray = std::move(m_stray);
    // Its wait for the numbers before it starts now: until the jump was
    // confirmed it waited for something else.
    stray.arrived = now;
    const std::uint16_t straySeq = m_straySeq;
    m_hasStray = false;
    restart();
    start(m_ssrc, apart > 0 ? straySeq : seq, now);
    if (apart > 0) {
      m_held.emplace(m_next, std::move(stray));
      hold(m_next + static_cast<std::uint64_t>(apart), payload, size, now);
    } else {
      hold(m_next, payload, size, now);
      m_held.emplace(m_next + static_cast<std::uint64_t>(-apart), std::move(stray));
      ++m_counts.reordered;
    }
    return Verdict::kRestart;
  }
  dropStray();  // an earlier one that nothing confirmed
  m_hasStray = true;
  m_straySeq = seq;
  m_stray = Held{std::vector<unsigned char>(payload, payload + size), now};
  return Verdict::kHeld;
}

void RtpJitterBuffer::dropStray() {
  if (!m_hasStray) return;
  m_hasStray = false;
  m_stray = Held{};
  ++m_counts.late;
}

void RtpJitterBuffer::start(std::uint32_t ssrc, std::uint16_t seq, Clock::time_point now) {
  m_started = true;
  m_opening = m_waitAtStart;
  m_openedAt = now;
  m_ssrc = ssrc;
  m_first = m_next = kBase + seq;
  std::fill(m_past.begin(), m_past.end(), Past::kUnknown);
  m_behindRun = 0;
}

void RtpJitterBuffer::restart() {
  // What the sender before sent goes out as it is: its holes are no loss
  // anyone can tell from a restart.
  for (auto& entry : m_held) m_ready.push_back(std::move(entry.second.payload));
  m_held.clear();
  dropStray();
  ++m_counts.restarts;
}

void RtpJitterBuffer::hold(std::uint64_t ext, const unsigned char* payload, std::size_t size,
                           Clock::time_point now) {
  if (!m_held.empty() && ext < m_held.rbegin()->first) ++m_counts.reordered;
  m_held.emplace(ext, Held{std::vector<unsigned char>(payload, payload + size), now});
}

RtpJitterBuffer::Clock::time_point RtpJitterBuffer::earliestArrival() const {
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& entry : m_held) earliest = std::min(earliest, entry.second.arrived);
  return earliest;
}

bool RtpJitterBuffer::pop(Clock::time_point now, std::vector<unsigned char>& payload) {
  if (!m_ready.empty()) {
    payload.swap(m_ready.front());
    m_ready.pop_front();
    return true;
  }
  if (m_held.empty()) return false;
  if (m_opening) {
    if (m_held.size() <= kMaxHeld && now < m_openedAt + m_wait) return false;
    m_opening = false;
  }
  auto first = m_held.begin();
  if (first->first != m_next) {
    // Wait from the first packet that came after the gap: a missing one
    // that is only late comes at most `wait` after it.
    if (m_held.size() <= kMaxHeld && now < earliestArrival() + m_wait) return false;
    for (std::uint64_t ext = m_next; ext < first->first; ++ext) pastOf(ext) = Past::kGivenUp;
    m_counts.lost += first->first - m_next;
    m_next = first->first;
  }
  payload.swap(first->second.payload);
  pastOf(m_next) = Past::kOut;
  ++m_next;
  m_held.erase(first);
  return true;
}

RtpJitterBuffer::Clock::time_point RtpJitterBuffer::due() const {
  if (!m_ready.empty()) return Clock::time_point::min();
  if (m_held.empty()) return Clock::time_point::max();
  if (m_held.size() > kMaxHeld) return Clock::time_point::min();
  if (m_opening) return m_openedAt + m_wait;
  if (m_held.begin()->first == m_next) {
    return Clock::time_point::min();
  }
  return earliestArrival() + m_wait;
}

}  // namespace qvplay
