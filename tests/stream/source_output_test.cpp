// Source media output: every accepted packet reaches the host's output
// callback once, before the library; replacing or clearing the output takes
// effect at once, also while another thread feeds packets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stream_fixture.h"

namespace qvtest {
namespace {

const std::string kSet = "[COrvaFilter::setOutputSourceMedia] [PortID: 7] ";

class SourceOutputTest : public StreamTest {
 protected:
  CISourceMediaOutput* output(Port& port) { return port.as<CISourceMediaOutput>(); }
};

// A second callback, to tell two outputs apart.
std::atomic<int> g_otherCalls{0};
// The callback gets only an integer value and no pointer to its owner, so the count lives at
// namespace scope. It outlives restart(), and a test that reads it has to reset it first.
void otherOutput(std::uint32_t, const unsigned char*, std::uint32_t, std::uint32_t, std::int32_t,
                 std::int32_t) {
  g_otherCalls.fetch_add(1);
}

TEST_F(SourceOutputTest, EachPacketReachesTheCallbackOnceWithItsChannelDataAndValue) {
  Port port(*module, kPort);
  // The 99 must not turn up in a delivery: the channel is the port number and the format is 0,
  // while the last argument comes back unchanged as the value, negative numbers included.
  ASSERT_EQ(0u, output(port)->setOutputSourceMedia(&recordOutput, 99, -12345));
  // 1024 is the whole of kPacket; a longer length would describe bytes beyond the array.
  const std::uint32_t lengths[] = {188, 1, 1024};
  for (std::uint32_t length : lengths) EXPECT_EQ(14607u, feed(port, length));

  const std::vector<Delivery> got = deliveries();
  ASSERT_EQ(3u, got.size());
  const std::vector<std::string> calls = scripted().journal();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kPort, got[i].channel);
    EXPECT_EQ(kPacket, got[i].data) << "the host's own bytes, not a copy";
    EXPECT_EQ(lengths[i], got[i].length);
    EXPECT_EQ(0u, got[i].format);
    EXPECT_EQ(-12345, got[i].value);
    EXPECT_EQ(static_cast<std::int32_t>(i), got[i].sequence);
    // Output first, then the library.
    ASSERT_LT(got[i].journalAt, calls.size());
    EXPECT_EQ("InputData(0," + std::to_string(lengths[i]) + ")", calls[got[i].journalAt]);
  }
}

TEST_F(SourceOutputTest, DisabledInputFeedsTheOutputButNotTheLibrary) {
  Port port(*module, kPort);
  // Switched off before the first packet, yet packets are still accepted with 14607: the switch
  // holds back InputData only.
  output(port)->setInputDataEnabled(0);
  ASSERT_EQ(0u, output(port)->setOutputSourceMedia(&recordOutput, 0, 1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(3u, deliveries().size());
  EXPECT_EQ(0u, scripted().callCount("InputData"));
}

TEST_F(SourceOutputTest, SettingTheSameCallbackAgainReplacesTheOutput) {
  Port port(*module, kPort);
  ASSERT_EQ(0u, output(port)->setOutputSourceMedia(&recordOutput, 0, 1));
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(14607u, feed(port));
  // The same function pointer with another value must still count as a new output; were it taken
  // as already set, the value would stay 1.
  ASSERT_EQ(0u, output(port)->setOutputSourceMedia(&recordOutput, 0, 2));
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(14607u, feed(port));

  const std::vector<Delivery> got = deliveries();
  ASSERT_EQ(4u, got.size()) << "once per packet, never twice";
  const std::int32_t values[] = {1, 1, 2, 2};
  const std::int32_t sequences[] = {0, 1, 0, 1};  // a new output counts from 0
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(values[i], got[i].value) << i;
    EXPECT_EQ(sequences[i], got[i].sequence) << i;
  }
}

TEST_F(SourceOutputTest, NullCallbackClearsTheOutput) {
  Port port(*module, kPort);
  EXPECT_EQ(0u, output(port)->setOutputSourceMedia(nullptr, 0, 0)) << "nothing set yet";
  ASSERT_EQ(0u, output(port)->setOutputSourceMedia(&recordOutput, 0, 1));
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(0u, output(port)->setOutputSourceMedia(nullptr, 0, 1));
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(1u, deliveries().size());
  // Clearing the output does not touch the way to the library: both packets arrive there, though
  // only the first was delivered.
  EXPECT_EQ(2u, scripted().callCount("InputData"));
}

TEST_F(SourceOutputTest, FailedInitLeavesNoOutputAtAll) {
  struct Case {
    const char* name;
    bool setBefore;
  };
  const Case cases[] = {{"first output", false}, {"replacing an output", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // restart() clears the fixture's deliveries but not this counter, so the second row needs its
    // own reset.
    g_otherCalls.store(0);
    Port port(*module, kPort);
    if (c.setBefore) {
      ASSERT_EQ(0u, output(port)->setOutputSourceMedia(&otherOutput, 0, 1));
      EXPECT_EQ(14607u, feed(port));
      ASSERT_EQ(1, g_otherCalls.load());
    }
    log.clear();
    // The 9 becomes the code in the log line, while the caller gets 14613. The result is set back
    // to 0 right after the call, because the next row must be able to set its first output.
    qvSetOutputActionInitResult(9);
    EXPECT_EQ(14613u, output(port)->setOutputSourceMedia(&recordOutput, 0, 2));
    qvSetOutputActionInitResult(0);
    EXPECT_EQ(Lines({"4 9 " + kSet + "init output source data failed."}), filterLines());

    EXPECT_EQ(14607u, feed(port));
    EXPECT_EQ(14607u, feed(port));
    EXPECT_TRUE(deliveries().empty());
    EXPECT_EQ(c.setBefore ? 1 : 0, g_otherCalls.load()) << "the earlier output is gone";
    // Packets keep reaching the library without an output: one from before the failure, if there
    // was one, and two after it, so 3 or 2.
    EXPECT_EQ(c.setBefore ? 3u : 2u, scripted().callCount("InputData"));
  }
}

TEST_F(SourceOutputTest, NullRunInfoCallbackIsRefusedAndAValidOneAccepted) {
  Port port(*module, kPort);
  CISetSplitterInfo* info = port.as<CISetSplitterInfo>();
  // A lambda without captures converts to the plain function pointer that the setter takes.
  const QvSplitterRunInfoCallback callback = [](std::uint32_t, std::uint32_t, QvUserValue) {};
  log.clear();
  EXPECT_EQ(2u, info->setSplitterRunInfoCB(nullptr));
  EXPECT_EQ(Lines({"4 2 [COrvaFilter::setSplitterRunInfoCB] [PortID: 7] invalid param."}),
            filterLines());
  log.clear();
  EXPECT_EQ(0u, info->setSplitterRunInfoCB(callback));
  EXPECT_EQ(2u, info->setSplitterRunInfoCB(nullptr));
  EXPECT_EQ(0u, info->setSplitterRunInfoCB(callback));
  // Three calls since the log was cleared, two accepted and one refused. The refusal in between
  // does not keep the same callback from being set again.
  EXPECT_EQ(1u, filterLines().size()) << "only the refusal logs";
}

// Each output carries its own value; after setOutputSourceMedia returns, no
// packet may reach an output it removed.
std::atomic<std::int32_t> g_oldestAllowed{0};
std::atomic<std::int32_t> g_latestSeen{0};
std::atomic<int> g_stale{0};
std::atomic<long> g_delivered{0};
void raceOutput(std::uint32_t, const unsigned char* data, std::uint32_t length, std::uint32_t,
                std::int32_t value, std::int32_t) {
  // Values only grow, so a value below the limit belongs to an output whose removal had already
  // returned.
  if (value < g_oldestAllowed.load()) g_stale.fetch_add(1);
  // Touch the bytes as a real consumer would.
  if (length == 0 || data[0] != 0x47) g_stale.fetch_add(1);
  g_latestSeen.store(value);
  g_delivered.fetch_add(1);
}

TEST_F(SourceOutputTest, ReplacingTheOutputWhilePacketsFlowNeverFeedsARemovedOne) {
  // Without the journal the feeder's calls do not pile up in memory. The test relies on
  // inputBytes() instead, which goes on counting.
  scripted().setJournalEnabled(false);
  g_oldestAllowed.store(0);
  g_latestSeen.store(0);
  g_stale.store(0);
  g_delivered.store(0);
  Port port(*module, kPort);
  // Starts play before the race, so the feeder's packets take the short path of an already playing
  // port.
  ASSERT_EQ(14607u, feed(port));

  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done.load()) {
      std::int32_t out = 0;
      port.splitter->onceParse(CPacketData(kPacket, 64), &out, 0);
    }
  });
  const std::int32_t kOutputs = 2000;
  for (std::int32_t value = 1; value <= kOutputs; ++value) {
    // At 100, 200 and so on up to 2000 the output is cleared first, so the race also covers
    // setting an output where there is none.
    if (value % 100 == 0) {
      ASSERT_EQ(0u, output(port)->setOutputSourceMedia(nullptr, 0, 0));
    }
    ASSERT_EQ(0u, output(port)->setOutputSourceMedia(&raceOutput, 0, value));
    // Raised only after the call has returned, since until then the previous output may rightly
    // receive a packet. With value 5, output 4 is fine during the call and stale once the limit is
    // 5.
    g_oldestAllowed.store(value);
    if (value % 10 == 0) {
      // Let this output really receive packets before it is replaced; the
      // deadline only keeps a broken build from hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Equality is enough, as this thread sets no further output while it waits and the value
      // cannot move past the one awaited.
      while (g_latestSeen.load() != value && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(value, g_latestSeen.load());
    }
  }
  ASSERT_EQ(0u, output(port)->setOutputSourceMedia(nullptr, 0, 0));
  // One above the last value, so that a late delivery from whichever output counts as stale.
  g_oldestAllowed.store(kOutputs + 1);
  // Has to be read after the clear. The wait that follows lets 64 * 100 = 6400 more bytes reach
  // the library, about a hundred packets, so the equal counts at the end are not just a matter of
  // an idle feeder.
  const long afterClear = g_delivered.load();
  // Packets still flow, but none reaches an output any more.
  const std::uint64_t bytes = scripted().inputBytes();
  while (scripted().inputBytes() < bytes + 64 * 100) std::this_thread::yield();
  done.store(true);
  feeder.join();

  EXPECT_EQ(0, g_stale.load());
  EXPECT_EQ(afterClear, g_delivered.load());
  // Guards against an empty success: with no delivery at all, the two checks above would hold as
  // well.
  EXPECT_GT(afterClear, 0);
}

}  // namespace
}  // namespace qvtest
