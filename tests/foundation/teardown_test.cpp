// The adapter's destructor walks the library side back (stop, close, free,
// release) as far as the port got, and survives a library that throws.
#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace qvtest {
namespace {

const char kFilterFile[] = "qv_orva_filter";
const char kCaught[] =
    "[COrvaFilter::~COrvaFilter] [PortID: 8] release COrvaFilter caught an "
    "execption.";

class TeardownTest : public PluginTest {
 protected:
  void startFile(Port& port) {
    port.source->setLocalAddr("/media/clip.mp4", 0);
    ASSERT_EQ(14316u, port.source->readDataPacket(0));
  }
  void startStream(Port& port) {
    static const unsigned char bytes[188] = {0x47};
    std::int32_t out = 5;
    ASSERT_EQ(14607u, port.splitter->onceParse(CPacketData(bytes, sizeof(bytes)), &out, 0));
    EXPECT_EQ(0, out);
  }
  // Library calls and filter log lines made by releasing the port.
  std::vector<std::string> releaseCalls(Port& port) {
    newCalls();
    log.clear();
    EXPECT_EQ(0, port.release());
    return newCalls();
  }
  std::vector<std::string> destructorLines() {
    std::vector<std::string> lines;
    for (const QvLogRecord& r : log.records()) {
      if (r.file == kFilterFile) lines.push_back(r.message);
    }
    return lines;
  }
};

TEST_F(TeardownTest, FilePlayStopsClosesTheFileAndFreesThePort) {
  Port port(*module, 8);
  startFile(port);
  EXPECT_EQ(std::vector<std::string>({"Stop(0)", "CloseFile(0)", "FreePort(0)"}),
            releaseCalls(port));
  const std::string p = "[COrvaFilter::~COrvaFilter] [PortID: 8] ";
  EXPECT_EQ(std::vector<std::string>({p + "ORVA_FILTER_Stop begin.", p + "ORVA_FILTER_Stop end.",
                                      p + "ORVA_FILTER_CloseFile begin.",
                                      p + "ORVA_FILTER_CloseFile end.",
                                      p + "ORVA_FILTER_FreePort begin, orva filter port is 0.",
                                      p + "ORVA_FILTER_FreePort end."}),
            destructorLines());
  for (const QvLogRecord& r : log.records()) {
    if (r.file == kFilterFile) {
      EXPECT_EQ(2, r.level);
      EXPECT_EQ(0u, r.code);
    }
  }
}

TEST_F(TeardownTest, StreamClosesTheStreamNeverTheFile) {
  Port port(*module, 8);
  startStream(port);
  EXPECT_EQ(std::vector<std::string>({"Stop(0)", "CloseStream(0)", "FreePort(0)"}),
            releaseCalls(port));
}

TEST_F(TeardownTest, FailedOpenLeavesNothingToCloseButTheBinding) {
  scripted().queueResult("OpenFile", 0);
  Port port(*module, 8);
  port.source->setLocalAddr("/media/clip.mp4", 0);
  EXPECT_EQ(14308u, port.source->readDataPacket(0));
  EXPECT_EQ(1u, scripted().callCount("FreePort")) << "the failed open freed its port";
  EXPECT_TRUE(releaseCalls(port).empty());
  EXPECT_TRUE(destructorLines().empty()) << join(destructorLines());
}

TEST_F(TeardownTest, UnstartedPortCallsNoLibraryFunction) {
  Port port(*module, 8);
  EXPECT_TRUE(releaseCalls(port).empty());
  EXPECT_TRUE(scripted().journal().empty()) << "not even loaded";
}

TEST_F(TeardownTest, ThrowingStopIsCaughtAndTheRestStillCloses) {
  Port port(*module, 8);
  startFile(port);
  scripted().setThrow("Stop", true);
  EXPECT_EQ(std::vector<std::string>({"Stop(0)", "CloseFile(0)", "FreePort(0)"}),
            releaseCalls(port));
  EXPECT_TRUE(log.has(4, 1, kFilterFile, kCaught)) << join(log.messages());
}

TEST_F(TeardownTest, ThrowingCloseSkipsFreePortButNotTheRelease) {
  Port first(*module, 8);
  startFile(first);
  scripted().setThrow("CloseFile", true);
  EXPECT_EQ(std::vector<std::string>({"Stop(0)", "CloseFile(0)"}), releaseCalls(first));
  EXPECT_TRUE(log.has(4, 1, kFilterFile, kCaught));
  scripted().setThrow("CloseFile", false);

  // The binding was released and the library is still there for others.
  Port second(*module, 9);
  startFile(second);
  EXPECT_EQ(1u, scripted().callCount("Init"));
}

}  // namespace
}  // namespace qvtest
