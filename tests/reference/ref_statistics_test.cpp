// The lost-packet counter on its own, fed transport streams made by ffmpeg
// and damaged as networks and senders damage them: what it counts must be
// near what was taken out, and a restart of the sender counts nothing.
#include "ref_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "reference_tests_common.h"
#include "ts_damage.h"

namespace reftest {
namespace {

constexpr std::size_t kDatagram = 7 * kTsPacketSize;

// 6 s of the usual picture and sound; `extra` goes before the output name.
std::vector<std::uint8_t> Clip(const std::string& name, const std::string& extra = "") {
  return ReadFile(MakeClip(name,
                           "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
                           "sine=frequency=440 -t 6 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                           "-g 50 -c:a aac -shortest " +
                               extra + " -f mpegts"));
}

const std::vector<std::uint8_t>& First() {
  static const std::vector<std::uint8_t> clip = Clip("damage_first.ts");
  return clip;
}

struct Counted {
  std::uint32_t lost = 0;
  std::uint32_t total = 0;
  std::uint64_t restarts = 0;
};

Counted Count(const std::vector<std::uint8_t>& data) {
  orva_ref::LostPacketCounter counter;
  for (std::size_t at = 0; at < data.size(); at += kDatagram) {
    counter.OnAccepted(data.data() + at, std::min(kDatagram, data.size() - at));
  }
  Counted out;
  counter.Get(&out.lost, &out.total);
  out.restarts = counter.restarts();
  return out;
}

struct LossCase {
  const char* name;
  std::function<Damaged()> make;
  double tolerance;  // of the packets removed
};

class LossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossTest, CountsWhatWasTakenOut) {
  const Damaged damaged = GetParam().make();
  ASSERT_GT(damaged.removed, 0u);
  const Counted counted = Count(damaged.data);
  const double removed = static_cast<double>(damaged.removed);
  std::printf("%s: removed %zu, counted %u (%.1f%%)\n", GetParam().name, damaged.removed,
              counted.lost, 100.0 * counted.lost / removed);
  EXPECT_NEAR(counted.lost, removed, GetParam().tolerance * removed);
  EXPECT_EQ(counted.total, damaged.data.size() / kTsPacketSize);
  EXPECT_EQ(counted.restarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, LossTest,
    ::testing::Values(
        LossCase{"random_1_percent", [] { return RemoveAtRandom(First(), 0.01, 1); }, 0.05},
        LossCase{"random_5_percent", [] { return RemoveAtRandom(First(), 0.05, 2); }, 0.05},
        // Far beyond what the 4-bit counters see of any PID. The clip's key
        // frames lie at 1.4 s, 3.4 s and 5.4 s of its clock.
        LossCase{"outage_350_ms", [] { return RemoveOutage(First(), 2.2, 0.35); }, 0.2},
        LossCase{"outage_350_ms_with_a_key_frame", [] { return RemoveOutage(First(), 3.3, 0.35); },
                 0.2},
        LossCase{"outage_1_s", [] { return RemoveOutage(First(), 4.1, 1.0); }, 0.2},
        // Nothing for the counters to see: only the clock tells.
        LossCase{"outage_in_step_with_the_counters",
                 [] { return RemoveOutageInStep(First(), 2.2, 0.35); }, 0.2},
        LossCase{"video_only_outage",
                 [] { return RemovePidOutage(First(), BusiestPid(First()), 1.9, 0.8); }, 0.2},
        // 16n-1 packets: the counter after the gap repeats the one before,
        // as a duplicate would; the clock still shows the outage.
        LossCase{"video_outage_of_16n_minus_1",
                 [] { return RemovePidPackets(First(), BusiestPid(First()), 1.9, 16 * 23 - 1); },
                 0.2}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

struct RestartCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> make;
  bool restart_seen;  // found by the counter as a restart (not only a marked one)
};

class RestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartTest, CountsNothing) {
  const std::vector<std::uint8_t> data = GetParam().make();
  const Counted counted = Count(data);
  EXPECT_EQ(counted.lost, 0u);
  EXPECT_EQ(counted.total, data.size() / kTsPacketSize);
  EXPECT_EQ(counted.restarts > 0, GetParam().restart_seen);
}

// The second clip's clock goes on where the first one's ends, so only its
// counters (starting again) and the marker tell it is a new start.
std::vector<std::uint8_t> Continuing(const std::string& name, const std::string& extra) {
  return Clip(name, "-output_ts_offset 6 " + extra);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, RestartTest,
    ::testing::Values(
        RestartCase{"same_sender_again", [] { return Join(First(), First()); }, true},
        RestartCase{
            "clock_far_ahead",
            [] { return Join(First(), Clip("damage_offset.ts", "-output_ts_offset 3600")); }, true},
        RestartCase{"discontinuity_indicator",
                    [] {
                      return Join(First(), Continuing("damage_marked.ts",
                                                      "-mpegts_flags +initial_discontinuity"));
                    },
                    false},
        RestartCase{"new_table_version",
                    [] {
                      std::vector<std::uint8_t> next = Continuing("damage_continuing.ts", "");
                      SetTableVersion(&next, 1);
                      return Join(First(), next);
                    },
                    true}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

TEST(LostPacketCounterTest, AJoinWithoutAnyMarkIsLoss) {
  // The same join as "new_table_version" without the new version: the
  // counters starting again are all the counter has to go by.
  const Counted counted = Count(Join(First(), Continuing("damage_continuing.ts", "")));
  EXPECT_GT(counted.lost, 0u);
  EXPECT_EQ(counted.restarts, 0u);
}

TEST(LostPacketCounterTest, ARestartAfterLossKeepsTheLossBeforeIt) {
  const Damaged damaged = RemoveOutage(First(), 3.3, 0.35);
  const Counted alone = Count(damaged.data);
  const Counted joined = Count(Join(damaged.data, First()));
  EXPECT_EQ(joined.lost, alone.lost);
  EXPECT_GT(joined.lost, 0u);
}

}  // namespace
}  // namespace reftest
