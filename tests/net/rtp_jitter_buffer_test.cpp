// The rtp source's jitter buffer on its own, driven by a clock of the
// test's: order, waits, losses, repeats and restarts, case by case.
#include "rtp_jitter_buffer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qvplay {
namespace {

using V = RtpJitterBuffer::Verdict;
using Clock = RtpJitterBuffer::Clock;
// The sender every push step speaks for unless it names another; a step with a different SSRC,
// such as 0x99, plays a second sender taking over.
constexpr std::uint32_t kSsrc = 0x1234;

// One step of a case: a packet pushed at `atMs`, everything that may go
// out at `atMs`, or the time pop() will next give something.
struct Step {
  // The kind decides which of the fields below are read; the helpers fill the others with
  // placeholders that are never compared.
  enum Kind { kPush, kOut, kDue } kind;
  int atMs;
  std::uint16_t seq;
  std::uint32_t ssrc;
  V verdict;
  std::vector<std::uint16_t> out;  // kOut: the numbers, in the order they go out
  int dueMs;                       // kDue: -1 nothing held, -2 at once
};

// The sender comes last here, though Step stores it before the verdict, so that a case can leave
// it out.
Step push(int atMs, std::uint16_t seq, V verdict, std::uint32_t ssrc = kSsrc) {
  return Step{Step::kPush, atMs, seq, ssrc, verdict, {}, 0};
}
// The list must be complete, since the test drains the buffer at `atMs`; an empty list therefore
// asserts that nothing may go out yet.
Step out(int atMs, std::vector<std::uint16_t> seqs) {
  return Step{Step::kOut, atMs, 0, 0, V::kHeld, std::move(seqs), 0};
}
// Takes no time of its own: due() is asked as the buffer stands after the step before, and the 0
// for `atMs` is not read.
Step due(int dueMs) { return Step{Step::kDue, 0, 0, 0, V::kHeld, {}, dueMs}; }

// The cast wraps as RTP numbers do: from 65534, a count of 4 gives 65534, 65535, 0, 1.
std::vector<std::uint16_t> upFrom(std::uint16_t first, int count) {
  std::vector<std::uint16_t> seqs;
  for (int i = 0; i < count; ++i) seqs.push_back(static_cast<std::uint16_t>(first + i));
  return seqs;
}

// All share one arrival time and one verdict. pushes(1, 101, 7, V::kDuplicate) expects 101 to 107
// each to be refused at 1 ms; the case that uses it then expects the eighth in the run, 108, to
// restart the stream, although 108 had gone out before too.
std::vector<Step> pushes(int atMs, std::uint16_t first, int count, V verdict) {
  std::vector<Step> steps;
  for (std::uint16_t seq : upFrom(first, count)) steps.push_back(push(atMs, seq, verdict));
  return steps;
}

std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

// Payloads name their packet: the sequence number and the SSRC's low byte.
std::vector<unsigned char> payloadOf(std::uint16_t seq, std::uint32_t ssrc) {
  // High byte first, which the kOut check relies on when it puts the number together again.
  return {static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq),
          static_cast<unsigned char>(ssrc)};
}

struct Case {
  const char* name;
  int waitMs;
  std::vector<Step> steps;
  // Written in the order lost, late, duplicates, reordered, restarts.
  RtpJitterBuffer::Counts counts;  // at the end
  RtpJitterBuffer::Start start = RtpJitterBuffer::Start::kAtOnce;
};
// With this start the first packet is held for the whole wait, so 10 and 11 can still go out
// before a 12 that came first; with kAtOnce, a 9 that comes after a first 10 is late.
constexpr auto kWaitForEarlier = RtpJitterBuffer::Start::kWaitForEarlier;

TEST(RtpJitterBuffer, PutsPacketsInOrderAndCountsWhatStaysMissing) {
  // How to read a row, by the confirmed jump that waits: 30005 is held at 1 ms as a possible jump,
  // and 30000 confirms it at 500. The wait for the numbers between runs from 500, not from 1, so
  // 30001 at 550 is still in time and 30005 goes out at 600. That leaves 30002 to 30004 as 3 lost,
  // and 30000 and 30001 as 2 reordered.
  const Case cases[] = {
      {"in order goes out at once",
       100,
       {push(0, 10, V::kHeld), due(-2), push(0, 11, V::kHeld), push(1, 12, V::kHeld),
        out(1, {10, 11, 12}), due(-1)},
       {0, 0, 0, 0, 0}},
      {"reordered inside the window goes out in order",
       100,
       {push(0, 10, V::kHeld), push(1, 12, V::kHeld), push(2, 11, V::kHeld), push(3, 14, V::kHeld),
        push(4, 13, V::kHeld), push(5, 15, V::kHeld), out(5, {10, 11, 12, 13, 14, 15})},
       {0, 0, 0, 2, 0}},
      {"a gap that fills goes out before the wait ends",
       100,
       {push(0, 10, V::kHeld), out(0, {10}), push(5, 12, V::kHeld), push(8, 13, V::kHeld),
        out(50, {}), due(105), push(60, 11, V::kHeld), out(60, {11, 12, 13})},
       {0, 0, 0, 1, 0}},
      {"a gap that stays is lost when the wait from the first after it ends",
       100,
       {push(0, 10, V::kHeld), out(0, {10}), push(10, 13, V::kHeld), push(20, 12, V::kHeld),
        due(110), out(109, {}), out(110, {12, 13}), push(120, 14, V::kHeld), out(120, {14})},
       {1, 0, 0, 1, 0}},
      {"each gap waits from its own first packet after it",
       100,
       {push(0, 10, V::kHeld), out(0, {10}), push(0, 12, V::kHeld), push(50, 14, V::kHeld),
        out(100, {12}), due(150), out(150, {14})},
       {2, 0, 0, 0, 0}},
      {"duplicates are dropped, held or gone out",
       100,
       {push(0, 10, V::kHeld), push(0, 11, V::kHeld), out(0, {10, 11}), push(1, 11, V::kDuplicate),
        push(2, 13, V::kHeld), push(3, 13, V::kDuplicate), push(4, 10, V::kDuplicate),
        push(5, 12, V::kHeld), out(5, {12, 13})},
       {0, 0, 3, 1, 0}},
      {"late after its wait is dropped and no longer lost",
       100,
       {push(0, 10, V::kHeld), out(0, {10}), push(0, 12, V::kHeld), out(100, {12}),
        push(150, 11, V::kLate), push(160, 11, V::kDuplicate), push(170, 13, V::kHeld),
        out(170, {13})},
       {0, 1, 1, 0, 0}},
      {"behind the first packet is late",
       100,
       {push(0, 10, V::kHeld), push(1, 9, V::kLate), out(1, {10})},
       {0, 1, 0, 0, 0}},
      {"a new SSRC restarts: the old sender's packets go out, its holes uncounted",
       100,
       {push(0, 10, V::kHeld), push(0, 11, V::kHeld), out(0, {10, 11}), push(1, 13, V::kHeld),
        push(2, 40000, V::kRestart, 0x99), out(2, {13, 40000}), push(3, 40001, V::kHeld, 0x99),
        push(4, 12, V::kLate), out(4, {40001})},
       {0, 1, 0, 0, 1}},
      {"a jump far outside the window that the next confirms restarts",
       100,
       {push(0, 10, V::kHeld), push(0, 11, V::kHeld), out(0, {10, 11}), push(1, 30000, V::kHeld),
        out(1, {}), push(2, 30001, V::kRestart), out(2, {30000, 30001}), push(3, 30002, V::kHeld),
        out(3, {30002})},
       {0, 0, 0, 0, 1}},
      {"a confirmed jump that came reordered starts from the lower number",
       100,
       {push(0, 10, V::kHeld), out(0, {10}), push(1, 30001, V::kHeld), push(2, 30000, V::kRestart),
        out(2, {30000, 30001})},
       {0, 0, 0, 1, 1}},
      {"a confirmed jump that came reordered waits for the numbers between from the confirmation",
       100,
       {push(0, 10, V::kHeld), out(0, {10}), push(1, 30005, V::kHeld),
        push(500, 30000, V::kRestart), out(500, {30000}), push(550, 30001, V::kHeld),
        out(599, {30001}), out(600, {30005})},
       {3, 0, 0, 2, 1}},
      {"a lone packet far off is dropped once the stream goes on",
       100,
       {push(0, 10, V::kHeld), out(0, {10}), push(1, 40000, V::kHeld), push(2, 11, V::kHeld),
        out(2, {11}), push(3, 12, V::kHeld), out(3, {12})},
       {0, 1, 0, 0, 0}},
      {"a sender that restarts just behind its numbers is taken up after a run",
       100,
       joined({pushes(0, 100, 20, V::kHeld),
               {out(0, upFrom(100, 20))},
               pushes(1, 101, 7, V::kDuplicate),
               {push(1, 108, V::kRestart), push(1, 109, V::kHeld), out(1, {108, 109})}}),
       {0, 0, 7, 0, 1}},
      {"the 16-bit wrap is no jump",
       100,
       {push(0, 65534, V::kHeld), push(0, 65535, V::kHeld), push(1, 1, V::kHeld),
        push(2, 0, V::kHeld), out(2, {65534, 65535, 0, 1})},
       {0, 0, 0, 1, 0}},
      {"a gap across the wrap is lost like any other",
       100,
       {push(0, 65534, V::kHeld), out(0, {65534}), push(1, 1, V::kHeld), out(100, {}),
        out(101, {1}), push(102, 0, V::kLate), push(103, 65535, V::kLate)},
       {0, 2, 0, 0, 0}},
      {"no wait gives a gap up at once",
       0,
       {push(0, 10, V::kHeld), push(0, 12, V::kHeld), out(0, {10, 12}), push(1, 11, V::kLate)},
       {0, 1, 0, 0, 0}},
      {"waiting at a start, numbers before the first take their places",
       100,
       {push(0, 12, V::kHeld), due(100), out(0, {}), push(20, 10, V::kHeld), push(30, 11, V::kHeld),
        out(99, {}), out(100, {10, 11, 12}), push(101, 13, V::kHeld), out(101, {13})},
       {0, 0, 0, 2, 0},
       kWaitForEarlier},
      {"waiting at a start, a gap after the first waits from the first after it",
       100,
       {push(0, 10, V::kHeld), push(10, 12, V::kHeld), out(100, {10}), due(110), out(110, {12})},
       {1, 0, 0, 0, 0},
       kWaitForEarlier},
      {"waiting at a start, what comes before the first after the wait is late",
       100,
       {push(0, 12, V::kHeld), push(50, 13, V::kHeld), out(100, {12, 13}), push(120, 11, V::kLate)},
       {0, 1, 0, 0, 0},
       kWaitForEarlier},
      {"waiting at a start, a new SSRC waits again",
       100,
       {push(0, 10, V::kHeld), out(100, {10}), push(110, 500, V::kRestart, 0x99), out(110, {}),
        push(120, 499, V::kHeld, 0x99), out(209, {}), out(210, {499, 500})},
       {0, 0, 0, 1, 1},
       kWaitForEarlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpJitterBuffer buffer{std::chrono::milliseconds(c.waitMs), c.start};
    // Read once; every later time is this plus an offset, so the waits pass without sleeping and
    // the result does not hang on the machine's speed.
    const Clock::time_point t0 = Clock::now();
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.kind == Step::kPush) {
        // Gone at the end of this step, while the packet may be popped many steps later, so the
        // buffer must not depend on this memory.
        std::vector<unsigned char> p = payloadOf(s.seq, s.ssrc);
        EXPECT_EQ(buffer.push(s.ssrc, s.seq, p.data(), p.size(), at(s.atMs)), s.verdict)
            << "seq " << s.seq;
      } else if (s.kind == Step::kOut) {
        std::vector<std::uint16_t> got;
        std::vector<unsigned char> payload;
        // Popping changes the buffer: what goes out here is no longer held in the steps that
        // follow.
        while (buffer.pop(at(s.atMs), payload)) {
          // Guards the two reads below. A failure leaves the whole test, so the cases after this
          // one do not run.
          ASSERT_EQ(payload.size(), 3u);
          // For 40000 the bytes are 0x9C and 0x40: 156 * 256 + 64.
          got.push_back(static_cast<std::uint16_t>((payload[0] << 8) | payload[1]));
        }
        EXPECT_EQ(got, s.out);
      } else if (s.dueMs == -1) {
        EXPECT_EQ(buffer.due(), Clock::time_point::max());
      } else if (s.dueMs == -2) {
        // Anything not after t0 counts as at once, as the exact time is left open.
        EXPECT_LE(buffer.due(), t0);
      } else {
        // Exact, not approximate: a 12 pushed at 5 ms behind a gap, with a wait of 100, must be
        // due at 105.
        EXPECT_EQ(buffer.due(), at(s.dueMs));
      }
    }
    const RtpJitterBuffer::Counts& got = buffer.counts();
    // Not a running total of gaps given up: a number that comes after its wait is taken off again.
    // In the case where 11 is given up at 100 ms and comes at 150, this ends at 0 and late at 1.
    EXPECT_EQ(got.lost, c.counts.lost);
    EXPECT_EQ(got.late, c.counts.late);
    EXPECT_EQ(got.duplicates, c.counts.duplicates);
    EXPECT_EQ(got.reordered, c.counts.reordered);
    EXPECT_EQ(got.restarts, c.counts.restarts);
  }
}

TEST(RtpJitterBuffer, KeepsThePayloadsItWasGiven) {
  RtpJitterBuffer buffer{std::chrono::milliseconds(100)};
  const Clock::time_point t0 = Clock::now();
  // Three sizes, so that a mixed-up length shows as well as mixed-up bytes.
  const std::vector<unsigned char> a(1316, 0x47), b = {1, 2, 3}, empty;
  buffer.push(kSsrc, 7, b.data(), b.size(), t0);
  // An empty payload still takes its place in the order; pop() must return true for it, and its
  // return value, not the size, tells whether a packet came.
  buffer.push(kSsrc, 9, empty.data(), 0, t0);
  // Fills the gap between 7 and 9, so all three can be popped at t0 without a wait.
  buffer.push(kSsrc, 8, a.data(), a.size(), t0);
  std::vector<unsigned char> got;
  // In the order of the numbers 7, 8, 9, not of the pushes. `got` is reused, so the last round
  // also checks that the 1316 bytes before it are cleared.
  for (const auto* want : {&b, &a, &empty}) {
    ASSERT_TRUE(buffer.pop(t0, got));
    EXPECT_EQ(got, *want);
  }
  EXPECT_FALSE(buffer.pop(t0, got));
  EXPECT_EQ(buffer.held(), 0u);
}

// Time stands still at t0 throughout, so the 1000 ms wait can never end and only the fill level
// can release anything.
TEST(RtpJitterBuffer, AFullBufferGivesAGapUpWithoutWaiting) {
  RtpJitterBuffer buffer{std::chrono::milliseconds(1000)};
  const Clock::time_point t0 = Clock::now();
  const unsigned char p = 0x47;
  buffer.push(kSsrc, 0, &p, 1, t0);
  std::vector<unsigned char> got;
  // Number 0 has to go out first, which makes 1 the next one expected and its absence a gap.
  ASSERT_TRUE(buffer.pop(t0, got));
  // Number 1 never comes; as many behind it as the buffer holds, and one more.
  std::uint16_t seq = 2;
  // Entered with nothing held, when due() is the far future; it ends once due() says the packets
  // may go out without time passing.
  while (buffer.due() > t0) {
    // Ends the loop for a buffer without a limit, long before the numbers could wrap.
    ASSERT_LT(seq, 2900) << "the buffer never filled";
    EXPECT_EQ(buffer.push(kSsrc, seq++, &p, 1, t0), RtpJitterBuffer::Verdict::kHeld);
  }
  // Taken before the draining below, which empties the buffer.
  const std::size_t held = buffer.held();
  // Without a floor, a buffer that gave up after a packet or two would pass the checks below as
  // well.
  EXPECT_GT(held, 100u);
  std::size_t released = 0;
  while (buffer.pop(t0, got)) ++released;
  // Only one gap stood in front of them, so giving up number 1 must free all the rest in one go.
  EXPECT_EQ(released, held);
  EXPECT_EQ(buffer.counts().lost, 1u);
}

}  // namespace
}  // namespace qvplay
