// The udp source's reordering of MPEG-TS datagrams on its own, driven by a
// clock of the test's: order, waits, losses, late and repeated datagrams,
// restarts and what is no TS, case by case.
#include "ts_reorder_buffer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qvplay {
namespace {

using Clock = TsReorderBuffer::Clock;
using Bytes = std::vector<unsigned char>;
constexpr std::uint16_t kVideo = 0x100;
constexpr std::uint16_t kAudio = 0x101;

// A PID's packets in a datagram: `count` of them from counter `first`;
// `discontinuity` marks the first one's adaptation field.
struct Packets {
  std::uint16_t pid;
  int first;
  int count;
  bool discontinuity = false;
};

// A datagram of TS packets whose last four bytes name it.
Bytes datagram(int name, const std::vector<Packets>& runs) {
  Bytes d;
  for (const Packets& run : runs) {
    for (int i = 0; i < run.count; ++i) {
      unsigned char p[188] = {0x47, static_cast<unsigned char>(run.pid >> 8),
                              static_cast<unsigned char>(run.pid & 0xFF),
                              static_cast<unsigned char>(0x10 | ((run.first + i) & 0x0F))};
      if (run.discontinuity && i == 0) {
        p[3] |= 0x20;
        p[4] = 1;
        p[5] = 0x80;
      }
      d.insert(d.end(), p, p + sizeof p);
    }
  }
  if (d.empty()) d.resize(5);  // no TS at all
  for (int i = 0; i < 4; ++i) d[d.size() - 1 - i] = static_cast<unsigned char>(name >> (8 * i));
  return d;
}
int nameOf(const Bytes& d) {
  int name = 0;
  for (int i = 3; i >= 0; --i) name = (name << 8) | d[d.size() - 1 - i];
  return name;
}

// Seven video packets, the usual 1,316 bytes; datagram n begins at 7n.
Bytes video(int n) { return datagram(n, {{kVideo, 7 * n, 7}}); }

struct Step {
  enum Kind { kPush, kOut, kDue } kind;
  int atMs;
  Bytes data;            // kPush
  std::vector<int> out;  // kOut: the names, in the order they go out
  int dueMs;             // kDue: -1 nothing held, -2 at once
};
Step push(int atMs, Bytes data) { return Step{Step::kPush, atMs, std::move(data), {}, 0}; }
Step out(int atMs, std::vector<int> names) {
  return Step{Step::kOut, atMs, {}, std::move(names), 0};
}
Step due(int dueMs) { return Step{Step::kDue, 0, {}, {}, dueMs}; }

// Video datagrams `first`..`first + count - 1`, pushed 1 ms apart from `atMs`.
std::vector<Step> pushesOf(int atMs, int first, int count) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) steps.push_back(push(atMs + i, video(first + i)));
  return steps;
}
std::vector<int> upTo(int first, int last) {
  std::vector<int> names;
  for (int n = first; n <= last; ++n) names.push_back(n);
  return names;
}
std::vector<Step> joined(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

struct Case {
  const char* name;
  int waitMs;
  std::vector<Step> steps;
  TsReorderBuffer::Counts counts;  // at the end: reordered, gaps, duplicates
};

TEST(TsReorderBuffer, PutsDatagramsInCounterOrderAndWaitsOnlyForAGap) {
  Bytes notTs = datagram(50, {});
  // Video goes on from datagram 2 and audio from 1.
  Bytes mixed3 = datagram(3, {{kVideo, 14, 5}, {kAudio, 7, 2}});
  const Case cases[] = {
      {"in order goes out at once",
       100,
       {push(0, video(0)), due(-2), push(0, video(1)), push(1, video(2)), out(1, {0, 1, 2}),
        due(-1)},
       {0, 0, 0}},
      {"overtaken inside the window goes out in order without a wait",
       100,
       {push(0, video(0)), push(1, video(2)), push(2, video(1)), push(3, video(4)),
        push(4, video(3)), push(5, video(5)), out(5, {0, 1, 2, 3, 4, 5})},
       {2, 0, 0}},
      {"sixteen in a row begin at sixteen counters: a far overtake is still told",
       100,
       {push(0, video(0)), push(1, video(9)), push(2, video(1)), push(3, video(2)),
        push(4, video(3)), push(5, video(4)), push(6, video(5)), push(7, video(6)),
        push(8, video(7)), push(9, video(8)), out(9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
       {1, 0, 0}},
      {"a lost datagram: what came after it waits from its first, then goes on",
       100,
       {push(0, video(0)), out(0, {0}), push(10, video(3)), push(20, video(2)), due(110),
        out(109, {}), out(110, {2, 3}), push(120, video(4)), out(120, {4})},
       {1, 1, 0}},
      {"sixteen on from a lost datagram, the counters come round: not taken for it",
       100,
       joined({{push(0, video(0)), out(0, {0})},
               pushesOf(1, 2, 16),
               {out(16, {}), out(101, upTo(2, 17))}}),
       {0, 1, 0}},
      {"a datagram that comes after its wait goes out where it comes, and the chain from it",
       100,
       {push(0, video(0)), out(0, {0}), push(0, video(2)), out(100, {2}), push(120, video(3)),
        out(120, {3}), push(150, video(1)), due(250), push(200, video(4)), out(200, {4}),
        out(249, {}), out(250, {1}), push(260, video(5)), out(260, {}), out(360, {5})},
       {1, 3, 0}},
      {"a datagram that comes twice goes out once",
       100,
       {push(0, video(0)), push(1, video(1)), push(2, video(1)), out(2, {0, 1}), push(3, video(2)),
        out(3, {2}), out(102, {}), due(-1)},
       {0, 0, 1}},
      {"a lost video datagram holds no audio back, and what waits for it is not late",
       100,
       {push(0, datagram(0, {{kVideo, 0, 7}})), push(0, datagram(1, {{kAudio, 0, 7}})),
        out(0, {0, 1}), push(10, datagram(3, {{kVideo, 14, 7}})),
        push(20, datagram(4, {{kAudio, 7, 7}})), out(20, {4}), out(110, {3})},
       {1, 1, 0}},
      {"a datagram of two PIDs follows only where both go on",
       100,
       {push(0, datagram(0, {{kVideo, 0, 7}})), push(0, datagram(1, {{kAudio, 0, 7}})),
        push(0, datagram(2, {{kVideo, 7, 7}})), out(0, {0, 1, 2}),
        push(5, datagram(4, {{kVideo, 19, 7}})), push(6, mixed3), out(6, {3, 4}),
        push(7, datagram(5, {{kVideo, 26, 5}, {kAudio, 3, 2}})), out(7, {}), out(107, {5})},
       {1, 1, 0}},
      {"a sender that starts again waits once, then goes on at once",
       100,
       {push(0, video(0)), push(1, video(1)), out(1, {0, 1}),
        push(2, datagram(20, {{kVideo, 0, 7}})), push(3, datagram(21, {{kVideo, 7, 7}})),
        out(50, {}), out(102, {20, 21}), push(103, datagram(22, {{kVideo, 14, 7}})),
        out(103, {22})},
       {0, 1, 0}},
      {"after a silence longer than the wait a sender starts again at once",
       100,
       // Its third datagram begins where the old sender's next would have.
       {push(0, video(0)), push(1, video(1)), out(1, {0, 1}),
        push(400, datagram(20, {{kVideo, 0, 7}})), push(401, datagram(21, {{kVideo, 7, 7}})),
        push(402, datagram(22, {{kVideo, 14, 7}})), out(402, {20, 21, 22})},
       {0, 0, 0}},
      {"a discontinuity the sender marks is no gap",
       100,
       {push(0, video(0)), out(0, {0}), push(1, datagram(30, {{kVideo, 9, 7, true}})), out(1, {30}),
        push(2, datagram(31, {{kVideo, 16, 7}})), out(2, {31})},
       {0, 0, 0}},
      {"what is no TS goes out as it comes",
       100,
       {push(0, video(0)), out(0, {0}), push(1, video(2)), push(2, notTs), out(2, {50}),
        out(101, {2})},
       {1, 1, 0}},
      {"no wait: everything goes out as it comes",
       0,
       {push(0, video(0)), out(0, {0}), push(0, video(2)), out(0, {2}), push(0, video(1)),
        out(0, {1})},
       {0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TsReorderBuffer buffer{std::chrono::milliseconds(c.waitMs)};
    const Clock::time_point t0 = Clock::now();
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kPush:
          buffer.push(s.data.data(), s.data.size(), at(s.atMs));
          break;
        case Step::kOut: {
          std::vector<int> got;
          Bytes d;
          while (buffer.pop(at(s.atMs), d)) got.push_back(nameOf(d));
          EXPECT_EQ(got, s.out) << "at " << s.atMs << " ms";
          break;
        }
        case Step::kDue: {
          const Clock::time_point d = buffer.due();
          if (s.dueMs == -1) {
            EXPECT_EQ(d, Clock::time_point::max());
          } else if (s.dueMs == -2) {
            EXPECT_LE(d, t0);
          } else {
            EXPECT_EQ(d, at(s.dueMs));
          }
          break;
        }
      }
    }
    EXPECT_EQ(buffer.counts().reordered, c.counts.reordered);
    EXPECT_EQ(buffer.counts().gaps, c.counts.gaps);
    EXPECT_EQ(buffer.counts().duplicates, c.counts.duplicates);
  }
}

// A link's reordering learned from what comes late: nothing waits until a
// datagram comes late into a gap between two gone out, then the whole wait,
// until none has come late for kForgetLate.
TEST(TsReorderBuffer, WaitsOnlyOnceTheLinkShowsItReorders) {
  using std::chrono::milliseconds;
  TsReorderBuffer buffer{milliseconds(100), TsReorderBuffer::Wait::kLearned};
  const Clock::time_point t0 = Clock::now();
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  auto pushAt = [&](int ms, int n) {
    const Bytes d = video(n);
    buffer.push(d.data(), d.size(), at(ms));
  };
  auto outAt = [&](int ms) {
    std::vector<int> got;
    Bytes d;
    while (buffer.pop(at(ms), d)) got.push_back(nameOf(d));
    return got;
  };
  // As if the link kept its order and dropped 1: 2 goes out at once.
  pushAt(0, 0);
  pushAt(10, 2);
  EXPECT_EQ(outAt(10), (std::vector<int>{0, 2}));
  EXPECT_EQ(buffer.wait(), milliseconds(0));
  // 1 comes late into the gap: the link reorders.
  pushAt(20, 1);
  EXPECT_EQ(buffer.counts().late, 1u);
  EXPECT_EQ(buffer.wait(), milliseconds(100));
  EXPECT_EQ(outAt(119), (std::vector<int>{}));
  EXPECT_EQ(outAt(120), (std::vector<int>{1}));
  // A sender that starts again after a silence: what overtakes waits now.
  pushAt(500, 10);
  pushAt(505, 12);
  pushAt(510, 11);
  EXPECT_EQ(outAt(510), (std::vector<int>{10, 11, 12}));
  pushAt(520, 14);
  EXPECT_EQ(outAt(619), (std::vector<int>{}));
  EXPECT_EQ(outAt(620), (std::vector<int>{14}));
  // Half a minute without a datagram late: nothing waits again.
  const int later = 20 + static_cast<int>(milliseconds(TsReorderBuffer::kForgetLate).count()) + 1;
  pushAt(later, 15);
  pushAt(later + 1, 17);
  EXPECT_EQ(outAt(later + 1), (std::vector<int>{15, 17}));
  EXPECT_EQ(buffer.wait(), milliseconds(0));
  EXPECT_EQ(buffer.counts().late, 1u);
  EXPECT_EQ(buffer.counts().reordered, 1u);
}

TEST(TsReorderBuffer, GivesUpAtOnceWhenItHoldsTooMany) {
  TsReorderBuffer buffer{std::chrono::milliseconds(1000)};
  const Clock::time_point t0 = Clock::now();
  Bytes d = video(0);
  buffer.push(d.data(), d.size(), t0);
  ASSERT_TRUE(buffer.pop(t0, d));
  // Datagram 1 never comes; the ones after it pile up.
  int released = 0;
  for (std::size_t n = 2; n < TsReorderBuffer::kMaxHeld + 10; ++n) {
    Bytes next = video(static_cast<int>(n));
    buffer.push(next.data(), next.size(), t0);
    while (buffer.pop(t0, d)) ++released;
  }
  EXPECT_LE(buffer.held(), TsReorderBuffer::kMaxHeld);
  EXPECT_GT(released, 0);
  EXPECT_EQ(buffer.counts().gaps, 1u);
  EXPECT_EQ(buffer.counts().duplicates, 0u);
}

}  // namespace
}  // namespace qvplay
