// Memory running out inside an interface operation: the operation answers
// with its failure code instead of letting std::bad_alloc reach the host,
// and leaves the adapter as it was.
#include <gtest/gtest.h>

#include <string>

#include "boundary_allocator.h"
#include "host/qv_result_codes.h"
#include "plugin_fixture.h"

namespace qvtest {
namespace {

const unsigned char kPacket[188] = {0x47};
int s_outputs = 0;
void onOutput(std::uint32_t, const unsigned char*, std::uint32_t, std::uint32_t, std::int32_t,
              std::int32_t) {
  ++s_outputs;
}

class BoundaryTest : public PluginTest {
 protected:
  void TearDown() override {
    // A test that ends early can leave a failure armed; disarm it before the base teardown, which
    // might allocate.
    allowAllocations();
    PluginTest::TearDown();
  }
  std::uint32_t feed(Port& port) {
    std::int32_t out = 0;
    return port.splitter->onceParse(CPacketData(kPacket, sizeof kPacket), &out, 0);
  }
};

TEST_F(BoundaryTest, ALogLineWithoutMemoryIsLostAndTheOperationAnswers) {
  Port port(*module, 5);
  // Starts at -1 so that the 0 expected below proves the refused call wrote it.
  std::int32_t out = -1;
  failNextAllocation();
  // Refused with an error line, whose record cannot be made.
  EXPECT_EQ(QV_ERR_STREAM_START, port.splitter->onceParse(CPacketData(nullptr, 0), &out, 0));
  EXPECT_EQ(0, out);
  allowAllocations();
  EXPECT_EQ(QV_PACKET_TAKEN, feed(port));
}

TEST_F(BoundaryTest, SourceOutputWithoutMemoryIsNotReadyAndNothingIsHandedOut) {
  Port port(*module, 5);
  ASSERT_EQ(QV_PACKET_TAKEN, feed(port));
  // The counter is shared by the whole program, so it is reset before packets are counted.
  s_outputs = 0;
  failNextAllocation();
  EXPECT_EQ(QV_ERR_OUTPUT_NOT_READY,
            port.as<CISourceMediaOutput>()->setOutputSourceMedia(&onOutput, 0, 1));
  // The port still takes packets, and the unchanged counter shows that the failed call left no
  // callback registered.
  EXPECT_EQ(QV_PACKET_TAKEN, feed(port));
  EXPECT_EQ(0, s_outputs);
  // With memory again the output works.
  EXPECT_EQ(QV_OK, port.as<CISourceMediaOutput>()->setOutputSourceMedia(&onOutput, 0, 1));
  EXPECT_EQ(QV_PACKET_TAKEN, feed(port));
  EXPECT_EQ(1, s_outputs);
}

TEST_F(BoundaryTest, RecordWithoutMemoryFailsAndStartsNothing) {
  Port port(*module, 5);
  ASSERT_EQ(QV_PACKET_TAKEN, feed(port));
  std::string suffix = "kept";
  // Built before the failure is armed, since this string allocates too. Its length exceeds the
  // usual in-object string buffer, so copying it needs the heap.
  const std::string path = testRoot() + "boundary/a-record-path-longer-than-a-short-string";
  failNextAllocation();
  EXPECT_EQ(QV_ERR_FAILED, port.as<CILocalRecord>()->startLocalRecord(0, path, 0, 1, suffix));
  EXPECT_EQ("kept", suffix);
  // A record left pending by the failed call would get its chance to start with this packet; the
  // zero StartRecord calls show there is none.
  EXPECT_EQ(QV_PACKET_TAKEN, feed(port));
  EXPECT_EQ(0u, scripted().callCount("StartRecord"));
}

TEST_F(BoundaryTest, TempletWithoutMemoryKeepsTheFormerLibrary) {
  Port port(*module, 5);
  // Made before arming, so that the failure falls inside setTempletFilterInfo and not in preparing
  // its argument.
  CTempletFilterInfo other = templet("no_snatch");
  failNextAllocation();
  EXPECT_NO_THROW(port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(other));
  EXPECT_TRUE(log.has(4, 1, "qv_orva_filter",
                      "[COrvaFilter::setTempletFilterInfo] [PortID: 5] set templet filter info "
                      "failed."))
      << join(log.messages());
  // Still the library of the first record: it starts and can take pictures.
  port.source->setLocalAddr("/media/clip.mp4", 0);
  // The file is opened only now, after the failed change, so the single OpenFile call shows that
  // the scripted library is still bound.
  EXPECT_EQ(QV_NO_PACKET_DELIVERED, port.source->readDataPacket(0));
  EXPECT_EQ(1u, scripted().callCount("OpenFile"));
}

TEST_F(BoundaryTest, VolumeForAllWithoutMemoryFailsAndIsStillStored) {
  Port port(*module, 5);
  failNextAllocation();
  // No port has started yet, so 33 can reach the library only from the stored value, when the read
  // below starts port 5 and SetVolume(0,33) is its last call.
  EXPECT_EQ(QV_ERR_FAILED, module->setAllWaveAudio(33));
  port.source->setLocalAddr("/media/clip.mp4", 0);
  ASSERT_EQ(QV_NO_PACKET_DELIVERED, port.source->readDataPacket(0));
  EXPECT_EQ("SetVolume(0,33)", newCalls().back()) << "a port started later gets it";
}

}  // namespace
}  // namespace qvtest
