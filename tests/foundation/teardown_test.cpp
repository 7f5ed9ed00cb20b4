// The adapter's destructor walks the library side back (stop, close, free,
// release) as far as the port got, and survives a library that throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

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

// Ports the host never deleted are torn down when the module unloads:
// each series ends and each library port is stopped, closed and freed
// before the library's Cleanup, and the module really goes.
TEST_F(TeardownTest, UnloadEndsLeftPortsBeforeTheLibrarysCleanup) {
  Port file(*module, 1);
  startFile(file);
  Port stream(*module, 2);
  startStream(stream);
#if !defined(_WIN32)
  // (On Windows a running series keeps the module loaded until the process
  // ends; the lifecycle host covers that.)
  ASSERT_EQ(0u, file.as<CISnatchPicture>()->startSnatchSeries(testRoot() + "unload/s.jpg",
                                                              QV_PICTURE_JPEG, 5, 0));
#endif
  newCalls();
  EXPECT_TRUE(module->close()) << "the module must really unload";
  file.abandon();  // the host is past deleting them
  stream.abandon();

  std::vector<std::string> calls;
  for (const std::string& call : newCalls()) {
    if (call.rfind("Snatch(", 0) != 0) calls.push_back(call);
  }
  EXPECT_EQ(std::vector<std::string>({"Stop(0)", "CloseFile(0)", "FreePort(0)", "Stop(1)",
                                      "CloseStream(1)", "FreePort(1)", "Cleanup()"}),
            calls);
  const std::vector<std::string> all = scripted().journal();
  const auto stop = std::find(all.begin(), all.end(), "Stop(0)");
  for (auto it = stop; it != all.end(); ++it) EXPECT_NE(0u, it->rfind("Snatch(", 0)) << *it;
}

// The mode a library port was opened in decides every later call and the
// close: a request of the other mode while the port is open is refused with
// that mode's wrong-mode answer and a level-5 line, and reaches nothing.
enum class Feed { File, Stream };
struct ModeStep {
  Feed feed;
  bool openFails;        // the library refuses this step's open
  std::uint32_t result;  // of readDataPacket or onceParse
  const char* refusal;   // level-5 line after the port tag, or null
};
struct ModeCase {
  const char* name;
  std::vector<ModeStep> steps;
  std::vector<std::string> calls;  // reaching the library during the steps
  std::vector<std::string> close;  // made by the destructor
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

const char kRefusedStream[] =
    "orva filter port is opened for file play, not for input data play mode.";
const char kRefusedFile[] =
    "orva filter port is opened for input data play, not for file play mode.";

class ModeTable : public TeardownTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTable, OpenModeDecidesTheCallsAndTheClose) {
  const ModeCase& c = GetParam();
  Port port(*module, 8);
  for (const ModeStep& step : c.steps) {
    log.clear();
    if (step.openFails)
      scripted().queueResult(step.feed == Feed::File ? "OpenFile" : "OpenStream", 0);
    std::uint32_t r = 0;
    const char* method = nullptr;
    if (step.feed == Feed::File) {
      port.source->setLocalAddr("/media/clip.mp4", 0);
      r = port.source->readDataPacket(0);
      method = "COrvaFilter::readDataPacket";
    } else {
      port.source->setLocalAddr("", 0);
      static const unsigned char bytes[188] = {0x47};
      std::int32_t out = 5;
      r = port.splitter->onceParse(CPacketData(bytes, sizeof(bytes)), &out, 0);
      method = "COrvaFilter::onceParse";
    }
    EXPECT_EQ(step.result, r);
    if (step.refusal != nullptr) {
      const std::string line = std::string("[") + method + "] [PortID: 8] " + step.refusal;
      EXPECT_TRUE(log.has(5, step.result, kFilterFile, line)) << join(log.messages());
    }
  }
  std::vector<std::string> calls;
  for (const std::string& call : newCalls()) {
    if (call != "GetLastErr()" && call != "Init()") calls.push_back(call);
  }
  EXPECT_EQ(c.calls, calls);
  EXPECT_EQ(c.close, releaseCalls(port));
}

const std::string kOpenFile = "OpenFile(0,/media/clip.mp4)";

INSTANTIATE_TEST_SUITE_P(
    Orders, ModeTable,
    ::testing::Values(
        ModeCase{"FileTwice",
                 {{Feed::File, false, 14316, nullptr}, {Feed::File, false, 14316, nullptr}},
                 {"GetPort()", kOpenFile, "Play(0,0x0)", "SetVolume(0,0)"},
                 {"Stop(0)", "CloseFile(0)", "FreePort(0)"}},
        ModeCase{"StreamTwice",
                 {{Feed::Stream, false, 14607, nullptr}, {Feed::Stream, false, 14607, nullptr}},
                 {"GetPort()", "OpenStream(0)", "Play(0,0x0)", "SetVolume(0,0)", "InputData(0,188)",
                  "InputData(0,188)"},
                 {"Stop(0)", "CloseStream(0)", "FreePort(0)"}},
        ModeCase{
            "FileThenStream",
            {{Feed::File, false, 14316, nullptr}, {Feed::Stream, false, 14607, kRefusedStream}},
            {"GetPort()", kOpenFile, "Play(0,0x0)", "SetVolume(0,0)"},
            {"Stop(0)", "CloseFile(0)", "FreePort(0)"}},
        ModeCase{
            "StreamThenFile",
            {{Feed::Stream, false, 14607, nullptr}, {Feed::File, false, 14316, kRefusedFile}},
            {"GetPort()", "OpenStream(0)", "Play(0,0x0)", "SetVolume(0,0)", "InputData(0,188)"},
            {"Stop(0)", "CloseStream(0)", "FreePort(0)"}},
        ModeCase{"StreamThenFileThenStream",
                 {{Feed::Stream, false, 14607, nullptr},
                  {Feed::File, false, 14316, kRefusedFile},
                  {Feed::Stream, false, 14607, nullptr}},
                 {"GetPort()", "OpenStream(0)", "Play(0,0x0)", "SetVolume(0,0)", "InputData(0,188)",
                  "InputData(0,188)"},
                 {"Stop(0)", "CloseStream(0)", "FreePort(0)"}},
        // A failed open holds no port: the next request may open either way.
        ModeCase{"FailedFileOpenThenStream",
                 {{Feed::File, true, 14308, nullptr}, {Feed::Stream, false, 14607, nullptr}},
                 {"GetPort()", kOpenFile, "FreePort(0)", "GetPort()", "OpenStream(1)",
                  "Play(1,0x0)", "SetVolume(1,0)", "InputData(1,188)"},
                 {"Stop(1)", "CloseStream(1)", "FreePort(1)"}},
        ModeCase{"FailedStreamOpenThenFile",
                 {{Feed::Stream, true, 1, nullptr}, {Feed::File, false, 14316, nullptr}},
                 {"GetPort()", "OpenStream(0)", "FreePort(0)", "GetPort()",
                  "OpenFile(1,/media/clip.mp4)", "Play(1,0x0)", "SetVolume(1,0)"},
                 {"Stop(1)", "CloseFile(1)", "FreePort(1)"}}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvtest
