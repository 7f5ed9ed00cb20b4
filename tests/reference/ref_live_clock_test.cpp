// The live delay on simulated time: packets arrive by a pattern, pictures are
// shown at their due time (or when they came, if later), and what the
// viewer would see is checked.
#include "ref_live_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "orva_reference.h"

namespace reftest {
namespace {

using orva_ref::LiveClock;
using std::chrono::milliseconds;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kFrameMs = 40;
constexpr auto kLead = milliseconds(40);

double ToMs(LiveClock::Duration d) { return Ms(d).count(); }

struct Shown {
  double at_ms;     // since the start
  double delay_ms;  // the delay right after it was shown
  double late_ms;   // shown minus arrival
};

// Plays `frames` video frames that arrive at start + arrival_ms(k), and
// audio packets of `audio_ms` of sound each arriving `audio_late_ms` after
// their first sample's time (none when 0), on a clock whose origin puts
// stream time 0 at the start. Returns every picture shown, in order.
std::vector<Shown> Play(
    LiveClock* clock, int frames, const std::function<double(int)>& arrival_ms, int audio_ms = 0,
    int audio_late_ms = 0, const std::function<bool(int)>& sound_on = [](int) { return false; }) {
  const LiveClock::TimePoint start{std::chrono::hours(1)};
  const LiveClock::TimePoint origin = start;
  auto at = [&](double ms) {
    return start + std::chrono::duration_cast<LiveClock::Duration>(Ms(ms));
  };
  std::vector<Shown> shown;
  int next_arrival = 0;  // next video frame to arrive
  int next_audio = 0;    // next audio packet's index
  double last_shown = -1e9;
  for (int k = 0; k < frames; ++k) {
    for (;;) {
      const double due = std::max({k * kFrameMs + ToMs(clock->delay()), last_shown,
                                   next_arrival > k ? arrival_ms(k) : 1e18});
      const double video = next_arrival < frames ? arrival_ms(next_arrival) : 1e18;
      const double audio = audio_ms > 0 ? double(next_audio * audio_ms + audio_late_ms) : 1e18;
      if (std::min(video, audio) > due) {
        clock->OnFrameShown(origin, milliseconds(kFrameMs), sound_on(k));
        shown.push_back({due, ToMs(clock->delay()), due - arrival_ms(k)});
        last_shown = due;
        break;
      }
      if (video <= audio) {
        clock->OnVideo(next_arrival * kFrameMs, at(video), &origin);
        ++next_arrival;
      } else {
        clock->OnAudio(next_audio * audio_ms, at(audio), &origin, sound_on(k));
        ++next_audio;
      }
    }
  }
  return shown;
}

// Frames that arrive `per` at a time, each group when its last frame is due.
std::function<double(int)> Groups(int per) {
  return [per](int k) { return double((k / per * per + per - 1) * kFrameMs); };
}

std::vector<double> Intervals(const std::vector<Shown>& shown, std::size_t from) {
  std::vector<double> out;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < shown.size(); ++i) {
    out.push_back(shown[i].at_ms - shown[i - 1].at_ms);
  }
  return out;
}

double ShareNear(const std::vector<double>& intervals, double want, double within) {
  if (intervals.empty()) return 0;
  const auto n = std::count_if(intervals.begin(), intervals.end(),
                               [&](double i) { return std::abs(i - want) <= within; });
  return double(n) / double(intervals.size());
}

struct PatternCase {
  const char* name;
  std::function<double(int)> arrival_ms;
  double most_delay_ms;  // the delay once learnt stays below this
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

std::function<double(int)> Jitter(int seed) {
  auto values = std::make_shared<std::vector<double>>();
  std::mt19937 random(static_cast<unsigned>(seed));
  std::uniform_real_distribution<double> jitter(0.0, 60.0);
  double last = 0;
  for (int k = 0; k < 1000; ++k) {
    last = std::max(last, k * kFrameMs + jitter(random));  // in order, as TS carries them
    values->push_back(last);
  }
  return [values](int k) { return (*values)[static_cast<std::size_t>(k)]; };
}

const PatternCase kPatterns[] = {
    {"CameraPace", [](int k) { return double(k * kFrameMs) + (k % 3) * 0.3; }, 2},
    {"TwoAtATime", Groups(2), 45},
    {"ThreeAtATime", Groups(3), 85},
    {"FiveAtATime", Groups(5), 165},
    {"JitterOf30Ms", Jitter(7), 65},
};

class LiveClockPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(LiveClockPatternTest, PicturesComeAtTheirIntervalForTheLeastDelay) {
  LiveClock clock(true, kLead);
  const std::vector<Shown> shown = Play(&clock, 250, GetParam().arrival_ms);
  ASSERT_EQ(shown.size(), 250u);
  // After the first two seconds: at the frame's interval, for the delay the
  // pattern needs and no more.
  const std::vector<double> intervals = Intervals(shown, 50);
  EXPECT_GE(ShareNear(intervals, kFrameMs, 5.0), 0.95);
  for (std::size_t i = 50; i < shown.size(); ++i) {
    EXPECT_LT(shown[i].delay_ms, GetParam().most_delay_ms) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveClockPatternTest, ::testing::ValuesIn(kPatterns),
                         [](const ::testing::TestParamInfo<PatternCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(LiveClockTest, ALinkThatTurnsSmoothGetsItsDelayBackGradually) {
  LiveClock clock(true, kLead);
  const auto bursty = Groups(5);
  const std::vector<Shown> shown =
      Play(&clock, 300, [&](int k) { return k < 100 ? bursty(k) : double(k * kFrameMs); });
  ASSERT_EQ(shown.size(), 300u);
  EXPECT_GT(shown[99].delay_ms, 150.0);
  // Down by a few ms per picture: no interval shorter than 35 ms.
  for (std::size_t i = 60; i < shown.size(); ++i) {
    EXPECT_GT(shown[i].at_ms - shown[i - 1].at_ms, kFrameMs - 5.0) << "frame " << i;
  }
  // Within four seconds of the last burst, under 10 ms.
  EXPECT_LT(shown[200].delay_ms, 10.0);
}

TEST(LiveClockTest, AStallRaisesTheDelayForAWhileOnly) {
  LiveClock clock(true, kLead);
  // At camera pace, but frames 50-62 held 500 ms and then sent at once.
  const std::vector<Shown> shown = Play(&clock, 400, [](int k) {
    return k >= 50 && k <= 62 ? double(62 * kFrameMs) : double(k * kFrameMs);
  });
  ASSERT_EQ(shown.size(), 400u);
  // The burst behind the stall plays at its own pace, not all at once.
  for (std::size_t i = 51; i <= 62; ++i) {
    EXPECT_NEAR(shown[i].at_ms - shown[i - 1].at_ms, kFrameMs, 5.0) << "frame " << i;
  }
  EXPECT_LT(shown.back().delay_ms, 10.0);
}

TEST(LiveClockTest, PicturesLaterThanTheBoundAreShownLate) {
  LiveClock clock(true, kLead);
  const std::vector<Shown> shown = Play(&clock, 100, [](int k) {
    return k >= 20 && k <= 70 ? double(70 * kFrameMs) : double(k * kFrameMs);
  });
  double most = 0;
  for (const Shown& s : shown) most = std::max(most, s.delay_ms);
  EXPECT_DOUBLE_EQ(most, ORVA_REF_LIVE_MAX_DELAY_MS);
  EXPECT_NEAR(shown[20].at_ms, 70 * kFrameMs, 1.0);  // the first after the stall: at once
}

TEST(LiveClockTest, AClockForTheLowestLatencyHoldsPicturesOnlyForSound) {
  LiveClock clock(false, kLead);
  const std::vector<Shown> shown = Play(&clock, 100, Groups(5));
  for (const Shown& s : shown) EXPECT_EQ(s.delay_ms, 0.0);
}

struct SoundCase {
  const char* name;
  bool smooth;
  int audio_ms;       // sound per audio packet
  int audio_late_ms;  // its arrival after its first sample's time
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class LiveClockSoundTest : public ::testing::TestWithParam<SoundCase> {};

TEST_P(LiveClockSoundTest, WithSoundOnEveryPacketIsInTimeForTheDevice) {
  const SoundCase& c = GetParam();
  LiveClock clock(c.smooth, kLead);
  const LiveClock::TimePoint origin{std::chrono::hours(1)};
  const std::vector<Shown> shown = Play(
      &clock, 200, [](int k) { return double(k * kFrameMs); }, c.audio_ms, c.audio_late_ms,
      [](int) { return true; });
  // Each audio packet's first sample due at origin + ms + delay must be
  // pushed kLead before: the delay covers lateness plus the lead.
  const double need = std::max(0.0, c.audio_late_ms + ToMs(kLead));
  // From the first audio packet's arrival on.
  for (const Shown& s : shown) {
    if (s.at_ms > c.audio_late_ms) {
      EXPECT_GE(s.delay_ms, need - 0.01) << "at " << s.at_ms;
    }
  }
  EXPECT_NEAR(ToMs(clock.SoundNeed(origin)), need, 0.01);
  // No more than that: pictures at their interval behind it.
  EXPECT_LT(shown.back().delay_ms, need + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveClockSoundTest,
                         ::testing::Values(SoundCase{"AacOf32Kbits", true, 400, 420},
                                           SoundCase{"Mp2", true, 170, 180},
                                           SoundCase{"LowestLatency", false, 400, 420},
                                           SoundCase{"SoundAheadOfPicture", true, 100, -300}),
                         [](const ::testing::TestParamInfo<SoundCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(LiveClockTest, SwitchingSoundOnAndOffMovesThePicturesOnlyForward) {
  LiveClock clock(true, kLead);
  // Sound on from frame 50 to 150: the delay rises to sound's need while on
  // and comes back down by small steps after.
  const std::vector<Shown> shown = Play(
      &clock, 300, [](int k) { return double(k * kFrameMs); }, 400, 420,
      [](int k) { return k >= 50 && k < 150; });
  ASSERT_EQ(shown.size(), 300u);
  EXPECT_LT(shown[40].delay_ms, 2.0);
  EXPECT_GT(shown[100].delay_ms, 450.0);
  EXPECT_LT(shown.back().delay_ms, 10.0);
  for (std::size_t i = 1; i < shown.size(); ++i) {
    const double interval = shown[i].at_ms - shown[i - 1].at_ms;
    EXPECT_GT(interval, 0.0) << "frame " << i;
    if (i > 151) {
      EXPECT_GT(interval, kFrameMs - 5.0) << "frame " << i;
    }
  }
}

struct ShrinkCase {
  const char* name;
  bool sound_on;
  double most_step_ms;   // a picture's delay is at most this below the last one's
  double least_gone_ms;  // of the surplus over 200 pictures
};

void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }

class LiveClockShrinkTest : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(LiveClockShrinkTest, ASurplusDelayGoesByStepsTheSoundCanFollow) {
  const ShrinkCase& c = GetParam();
  LiveClock clock(true, kLead);
  // 300 ms held beyond what a camera-paced stream with sound 100 ms late needs.
  clock.Absorb(milliseconds(300) + milliseconds(100) + kLead);
  const std::vector<Shown> shown = Play(
      &clock, 200, [](int k) { return double(k * kFrameMs); }, 100, 100,
      [&c](int) { return c.sound_on; });
  ASSERT_EQ(shown.size(), 200u);
  for (std::size_t i = 1; i < shown.size(); ++i) {
    EXPECT_LE(shown[i - 1].delay_ms - shown[i].delay_ms, c.most_step_ms + 1e-6) << "frame " << i;
  }
  EXPECT_GT(shown.front().delay_ms - shown.back().delay_ms, c.least_gone_ms);
  // Never below what the sound needs while it is heard.
  if (c.sound_on) {
    EXPECT_GE(shown.back().delay_ms, 100 + ToMs(kLead) - 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveClockShrinkTest,
                         // With sound on, a step stays within what the sink corrects (0.5% of the
                         // frame's 40 ms); without, a twelfth of a frame.
                         ::testing::Values(ShrinkCase{"SoundOn", true, 0.2, 25.0},
                                           ShrinkCase{"SoundOff", false, kFrameMs / 12.0, 299.0}),
                         [](const ::testing::TestParamInfo<ShrinkCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(LiveClockTest, AClockStartsWhereTheArrivalsPlaceItWithTheDelayTheyNeed) {
  const LiveClock::TimePoint start{std::chrono::hours(1)};
  const LiveClock::TimePoint fallback = start + milliseconds(700);
  struct Case {
    bool video, sound_on;
    LiveClock::TimePoint origin;
    double delay_ms;
  };
  // Frames 10 and 5 ms after their place on a clock at `start`; sound of
  // time 0 that came 400 ms late: it needs 395 ms and the lead from the
  // earliest frame's place on; the pictures alone need nothing (the
  // percentile of two is the lower).
  const Case cases[] = {
      {true, true, start + milliseconds(5), 395 + ToMs(kLead)},
      {true, false, start + milliseconds(5), 0},
      {false, true, fallback, 0},
  };
  for (const Case& c : cases) {
    LiveClock clock(true, kLead);
    if (c.video) {
      clock.OnVideo(0, start + milliseconds(10), nullptr);
      clock.OnVideo(40, start + milliseconds(45), nullptr);
    }
    clock.OnAudio(0, start + milliseconds(400), nullptr, c.sound_on);
    const LiveClock::TimePoint origin = clock.EarliestOrigin(fallback);
    EXPECT_EQ(origin, c.origin);
    clock.Start(origin, c.sound_on);
    EXPECT_NEAR(ToMs(clock.delay()), c.delay_ms, 0.01) << c.video << c.sound_on;
  }
}

TEST(LiveClockTest, HeldByCountsFromTheEarliestArrival) {
  LiveClock clock(true, kLead);
  const LiveClock::TimePoint start{std::chrono::hours(1)};
  // Frames that came 10 and 30 ms after their place on a clock at `start`.
  clock.OnVideo(0, start + milliseconds(10), nullptr);
  clock.OnVideo(40, start + milliseconds(70), nullptr);
  EXPECT_EQ(clock.HeldBy(start), milliseconds(0));
  EXPECT_EQ(clock.HeldBy(start + milliseconds(25)), milliseconds(15));
  clock.Absorb(milliseconds(20));
  EXPECT_EQ(clock.HeldBy(start + milliseconds(5)), milliseconds(15));
}

TEST(LiveClockTest, AbsorbingAnEarlierClockKeepsEveryDueTime) {
  LiveClock clock(true, kLead);
  EXPECT_EQ(clock.Absorb(milliseconds(30)), milliseconds(30));
  EXPECT_EQ(clock.delay(), milliseconds(30));
  EXPECT_EQ(clock.Absorb(milliseconds(5000)), milliseconds(ORVA_REF_LIVE_MAX_DELAY_MS - 30));
  EXPECT_EQ(clock.delay(), milliseconds(ORVA_REF_LIVE_MAX_DELAY_MS));
}

}  // namespace
}  // namespace reftest
