// Splitter information: fixed answers, and the library's lost-packet
// statistics passed through to the host.
#include <gtest/gtest.h>

#include "fileplay_fixture.h"

namespace qvtest {
namespace {

using Calls = std::vector<std::string>;

// The tests query a port's splitter information before binding, after a file start and with
// failing or absent library functions. Output variables begin at 7 or 9, so a value that was never
// written shows up. A missing statistic is answered with zeros and success, while a library call
// that fails returns its own error code and logs a line.
class SplitterInfoTest : public FilePlayTest {
 protected:
  CIGetSplitterInfo* info(Port& port) { return port.as<CIGetSplitterInfo>(); }
};

TEST_F(SplitterInfoTest, FixedAnswersNeedNothingConfigured) {
  // The lowest and highest 32-bit port numbers, so the answers cannot depend on the port.
  std::uint32_t ports[] = {0, 4294967295u};
  for (std::uint32_t n : ports) {
    Port port(*module, n);
    std::uint32_t a = 7, b = 7, c1 = 7, c2 = 7;
    EXPECT_EQ(0u, info(port)->getSplitterInfoA(&a));
    EXPECT_EQ(2u, a);
    EXPECT_EQ(0u, info(port)->getSplitterInfoB(&b));
    EXPECT_EQ(25u, b);
    EXPECT_EQ(0u, info(port)->getSplitterInfoC(&c1, &c2));
    EXPECT_EQ(0u, c1);
    EXPECT_EQ(0u, c2);
    EXPECT_EQ(0u, info(port)->getSplitterInfoD());
    EXPECT_EQ(15065u, info(port)->getSplitterInfoE(1, 2));
  }
  // Checked after both ports, so none of the five queries reached the library.
  EXPECT_TRUE(scripted().journal().empty());
}

TEST_F(SplitterInfoTest, LostPacketsOfAnUnboundPortAreZero) {
  // The library has counts to offer, so the zeros below show that an unbound port does not ask for
  // them.
  scripted().setLostPackets(3, 100);
  Port port(*module, 3);
  std::uint32_t lost = 9, total = 9;
  EXPECT_EQ(0u, info(port)->getLostPacketRate(&lost, &total));
  EXPECT_EQ(0u, lost);
  EXPECT_EQ(0u, total);
  EXPECT_EQ(0u, info(port)->resetLostPacketRate());
  EXPECT_TRUE(scripted().journal().empty());
}

TEST_F(SplitterInfoTest, LostPacketsComeFromTheLibrary) {
  scripted().setLostPackets(3, 100);
  Port port(*module, 3);
  startFile(port);
  std::uint32_t lost = 9, total = 9;
  EXPECT_EQ(0u, info(port)->getLostPacketRate(&lost, &total));
  EXPECT_EQ(3u, lost);
  EXPECT_EQ(100u, total);
  EXPECT_EQ(0u, info(port)->resetLostPacketRate());
  // Both calls use library port 0, not host port 3.
  EXPECT_EQ(Calls({"GetLostPacketRate(0)", "ResetLostPacketRate(0)"}), newCalls());
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());
}

TEST_F(SplitterInfoTest, FailedQueryReturns15052WithZeroedOutputs) {
  scripted().setLostPackets(3, 100);
  scripted().setResult("GetLastErr", 6);
  Port port(*module, 3);
  startFile(port);
  // Set after the start; the counts 3 and 100 are still in place, yet both outputs must come back
  // as 0.
  scripted().setResult("GetLostPacketRate", 0);
  std::uint32_t lost = 9, total = 9;
  EXPECT_EQ(15052u, info(port)->getLostPacketRate(&lost, &total));
  EXPECT_EQ(0u, lost);
  EXPECT_EQ(0u, total);
  expectLine(4, 15052,
             tag("COrvaFilter::getLostPacketRate", 3) +
                 "call ORVA_FILTER_GetLostPacketRate failed, error code is 6.");
}

TEST_F(SplitterInfoTest, FailedResetReturns15053) {
  scripted().setResult("GetLastErr", 6);
  Port port(*module, 3);
  startFile(port);
  scripted().setResult("ResetLostPacketRate", 0);
  EXPECT_EQ(15053u, info(port)->resetLostPacketRate());
  // GetLastErr follows the failed reset directly and supplies the 6 in the log line.
  EXPECT_EQ(Calls({"ResetLostPacketRate(0)", "GetLastErr()"}), newCalls());
  expectLine(4, 15053,
             tag("COrvaFilter::resetLostPacketRate", 3) +
                 "call ORVA_FILTER_ResetLostPacketRate failed, error code is 6.");
}

TEST_F(SplitterInfoTest, StatisticsWithoutTheLibrarysFunctionsAreZero) {
  Scripted minimal("required_only");
  Port port(*module, 3, "required_only");
  port.source->setLocalAddr(kClip, 0);
  // Setup is done by hand because startFile expects 14316, while this library cannot start file
  // play and the read gives 14308.
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  std::uint32_t lost = 9, total = 9;
  EXPECT_EQ(0u, info(port)->getLostPacketRate(&lost, &total));
  EXPECT_EQ(0u, lost);
  EXPECT_EQ(0u, total);
  // An absent reset function counts as success; 15053 is kept for a call that was made and failed.
  EXPECT_EQ(0u, info(port)->resetLostPacketRate());
}

}  // namespace
}  // namespace qvtest
