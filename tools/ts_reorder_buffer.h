// Puts the datagrams of a plain udp MPEG-TS stream back in order for
// qvplay's udp source. Plain udp numbers nothing, but each TS packet
// carries its PID's 4-bit continuity counter and a datagram carries a run
// of packets (seven in 1,316 bytes): a datagram whose counters go on from
// those that went out last is the next one. Seven and sixteen share no
// factor, so sixteen datagrams in a row of seven packets of one PID begin at
// sixteen different counters: a datagram that overtook fifteen others or
// more cannot be told from one sixteen further on, so only the fifteen held
// longest may follow (a link reorders far less than that in datagrams at
// the rates cameras send). Where PIDs share the datagrams or a datagram is
// short, the counters come round sooner, and a datagram held back behind a
// burst may still go out in the wrong place.
//
// How long to wait is learned from the link unless it is fixed: at first
// nothing waits (a link that keeps its order loses nothing to waiting, even
// where it drops datagrams); a datagram that comes late, into a gap between
// two that went out, shows that the link reorders, and from then on
// datagrams wait up to `wait`, until none has come late for half a minute.
//
// A datagram that follows goes out at once; one that does not waits up to
// `wait` for those it overtook. When the wait of the oldest held datagram
// ends, what it waits for is taken for lost: the held datagram that no
// other held one leads up to goes out, and the chain goes on from it (one
// that came after its place went by, or whose place another took when the
// counters came round, so goes out where it came). Nothing but an exact
// repeat of a datagram that went out is dropped. Datagrams that hold no TS
// (or only packets that carry no counter) follow anything. A stream whose
// counters break now and then (a PID that begins, a sender that starts
// again without a silence longer than the wait) waits once per break.
//
// Plain state, used by one thread (the source's caller). Times are given
// by the caller, so that it can be driven without a clock.
#ifndef QVPLAY_TS_REORDER_BUFFER_H
#define QVPLAY_TS_REORDER_BUFFER_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qvplay {

class TsReorderBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Counts {
    std::uint64_t reordered = 0;   // held back for one that came after them
    std::uint64_t gaps = 0;        // waits that ended with something still missing
    std::uint64_t duplicates = 0;  // repeats of a datagram that went out: dropped
    std::uint64_t late = 0;        // came into a gap between two gone out
  };

  // Held at most; beyond it the oldest wait ends at once.
  static constexpr std::size_t kMaxHeld = 512;
  // Held datagrams among which the counters cannot come round.
  static constexpr std::size_t kWindow = 15;

  enum class Wait { kFixed, kLearned };
  // How long a datagram came late is remembered for the wait.
  static constexpr std::chrono::seconds kForgetLate{30};

  explicit TsReorderBuffer(std::chrono::milliseconds wait, Wait how = Wait::kFixed)
      : m_maxWait(wait),
        m_wait(how == Wait::kFixed ? wait : std::chrono::milliseconds(0)),
        m_learn(how == Wait::kLearned) {
    m_last.fill(kUnknown);
  }

  // Takes one datagram's payload (copied), arrived at `now`.
  void push(const unsigned char* data, std::size_t size, Clock::time_point now);
  // The next datagram in order, if one may go out at `now`.
  bool pop(Clock::time_point now, std::vector<unsigned char>& datagram);
  // When pop() can give something without a new datagram: a time at or
  // before now when it can already, Clock::time_point::max() when nothing
  // is held.
  Clock::time_point due() const;

  const Counts& counts() const { return m_counts; }
  std::size_t held() const { return m_held.size(); }
  // The wait now (learned, or fixed).
  std::chrono::milliseconds wait() const { return m_wait; }

 private:
  static constexpr int kPids = 8192;
  static constexpr std::int8_t kUnknown = -1;
  // One PID's run of counters in a datagram.
  struct Run {
    std::uint16_t pid;
    std::uint8_t first;
    std::uint8_t last;
    bool free;  // begins at a discontinuity: follows anything
  };
  struct Held {
    std::vector<unsigned char> data;
    std::vector<Run> runs;
    Clock::time_point arrived;
    std::uint64_t number;  // in the order of arrival
    std::uint64_t hash;    // of the bytes, where it has runs: to tell a repeat
    bool afterSilence;
  };

  static std::vector<Run> runsOf(const unsigned char* data, std::size_t size);
  bool follows(const Held& h) const;
  // The held datagram that goes out next, if one follows.
  std::size_t nextIndex() const;
  // Whether `to` goes on from `from` in every PID they share.
  static bool leadsTo(const std::vector<Run>& from, const std::vector<Run>& to);
  static bool leadsTo(const Held& from, const Held& to) { return leadsTo(from.runs, to.runs); }
  // Whether `h` came late, into a gap between two gone out: the link
  // reorders.
  bool cameLate(const Held& h, Clock::time_point now);
  void release(std::size_t index, std::vector<unsigned char>& datagram);
  bool repeated(const Held& h) const;

  const std::chrono::milliseconds m_maxWait;
  std::chrono::milliseconds m_wait;
  const bool m_learn;
  Clock::time_point m_lateAt{};  // when a datagram last came late
  // The datagrams that went out last, in that order, to tell one that came
  // late and a repeat.
  struct Gone {
    std::vector<Run> runs;
    Clock::time_point arrived;
    std::uint64_t hash;
  };
  std::array<Gone, 64> m_gone{};
  std::size_t m_goneNext = 0;
  std::deque<Held> m_held;  // in arrival order
  std::array<std::int8_t, kPids> m_last{};
  std::uint64_t m_out = 0;
  std::uint64_t m_in = 0;
  Clock::time_point m_lastArrival{};
  // One past the number of the latest-come datagram that went out.
  std::uint64_t m_latestOut = 0;
  Counts m_counts;
};

}  // namespace qvplay

#endif  // QVPLAY_TS_REORDER_BUFFER_H
