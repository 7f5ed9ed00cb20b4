// Puts the packets of an RTP stream back in sequence order for qvplay's
// rtp source. A packet that comes after a gap waits up to `wait` for the
// missing ones; it goes out as soon as the gap fills, and only what is
// still missing then is lost. Duplicates, and packets that come after
// their place was given up, are dropped and counted. A new SSRC, or a
// jump in the numbers that the packet after it confirms, is a restarted
// sender: the buffer starts again and counts nothing lost for it.
// At a start the first packet may itself have overtaken earlier ones:
// with kWaitForEarlier nothing goes out until the wait from it ends, and
// numbers before it that come meanwhile take their places; with kAtOnce
// it goes out at once and anything before it is late.
//
// Plain state, used by one thread (the source's caller). Times are given
// by the caller, so that it can be driven without a clock.
#ifndef QVPLAY_RTP_JITTER_BUFFER_H
#define QVPLAY_RTP_JITTER_BUFFER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace qvplay {

class RtpJitterBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict {
    kHeld,       // kept to go out in order
    kDuplicate,  // came before (held or gone out): dropped
    kLate,       // its place was given up, or it belongs to the sender before: dropped
    kRestart,    // a new sender (SSRC) or a confirmed jump: begins a fresh sequence
  };
  struct Counts {
    std::uint64_t lost = 0;        // numbers still missing when their wait ended
    std::uint64_t late = 0;        // dropped by kLate
    std::uint64_t duplicates = 0;  // dropped by kDuplicate
    std::uint64_t reordered = 0;   // came after a later number and were put back in place
    std::uint64_t restarts = 0;
  };

  enum class Start { kAtOnce, kWaitForEarlier };

  // Packets held at most; beyond it a gap is given up at once (a caller that
  // fell far behind, or a sender with a huge hole).
  static constexpr std::size_t kMaxHeld = 2048;

  explicit RtpJitterBuffer(std::chrono::milliseconds wait, Start start = Start::kAtOnce)
      : m_wait(wait), m_waitAtStart(start == Start::kWaitForEarlier) {}

  // Takes one packet's payload (copied), arrived at `now`.
  Verdict push(std::uint32_t ssrc, std::uint16_t seq, const unsigned char* payload,
               std::size_t size, Clock::time_point now);
  // The next payload in order, if it may go out at `now`: it is the next
  // number, or the wait for the numbers before it has ended.
  bool pop(Clock::time_point now, std::vector<unsigned char>& payload);
  // When pop() can give something without a new packet: a time at or
  // before now when it can already, Clock::time_point::max() when nothing
  // is held.
  Clock::time_point due() const;

  const Counts& counts() const { return m_counts; }
  std::size_t held() const { return m_held.size() + m_ready.size(); }
  std::chrono::milliseconds wait() const { return m_wait; }

 private:
  // How far back a number's fate is remembered; beyond the window behind.
  static constexpr std::size_t kPast = 4096;
  struct Held {
    std::vector<unsigned char> payload;
    Clock::time_point arrived;
  };
  // What became of a number that went by.
  enum class Past : unsigned char { kUnknown, kOut, kGivenUp };

  void start(std::uint32_t ssrc, std::uint16_t seq, Clock::time_point now);
  void restart();
  Verdict behind(std::uint16_t seq, std::uint64_t ext, const unsigned char* payload,
                 std::size_t size, Clock::time_point now);
  Verdict jumped(std::uint16_t seq, const unsigned char* payload, std::size_t size,
                 Clock::time_point now);
  void hold(std::uint64_t ext, const unsigned char* payload, std::size_t size,
            Clock::time_point now);
  void dropStray();
  Past& pastOf(std::uint64_t ext) { return m_past[ext % m_past.size()]; }
  Clock::time_point earliestArrival() const;

  const std::chrono::milliseconds m_wait;
  const bool m_waitAtStart;
  // Since the last start, waiting for numbers before the first.
  bool m_opening = false;
  Clock::time_point m_openedAt{};
  bool m_started = false;
  std::uint32_t m_ssrc = 0;
  bool m_hadSender = false;  // m_previousSsrc is set
  std::uint32_t m_previousSsrc = 0;
  // Numbers extended past the 16-bit wrap; m_next is the next to go out.
  std::uint64_t m_first = 0;
  std::uint64_t m_next = 0;
  std::map<std::uint64_t, Held> m_held;
  std::deque<std::vector<unsigned char>> m_ready;  // the sender before a restart, in order
  std::vector<Past> m_past = std::vector<Past>(kPast, Past::kUnknown);
  // A packet far outside the window, kept until the next one says whether
  // the sender restarted there.
  bool m_hasStray = false;
  std::uint16_t m_straySeq = 0;
  Held m_stray;
  // A run of consecutive numbers behind the window: a sender that restarted
  // just behind where it was.
  std::uint16_t m_behindSeq = 0;
  int m_behindRun = 0;
  Counts m_counts;
};

}  // namespace qvplay

#endif  // QVPLAY_RTP_JITTER_BUFFER_H
