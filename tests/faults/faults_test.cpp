// Faults from outside the plug-in: library calls that throw where the
// plug-in guards them, a library that fails to initialise or to load,
// picture directories that cannot be made or written, a record file that
// cannot be created, and frames that arrive while their port is deleted.
// The process survives each, the plug-in logs it, and play goes on where it
// can.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/qv_common.h"
#include "host/qv_common_testing.h"
#include "reliability_fixture.h"
#include "reliability_support.h"

namespace qvtest {
namespace {

const char kFilterFile[] = "qv_orva_filter";
const char kLoaderFile[] = "qv_orva_interface";
const QvWindowHandle kWnd = 0x1234;
const unsigned char kPacket[188] = {0x47, 0x40, 0x11, 0x10};
const std::string kCaught =
    "[COrvaFilter::~COrvaFilter] [PortID: 7] release COrvaFilter caught an execption.";

class FaultTest : public qvrel::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    scripted().setResult("GetLastErr", 42);
    m_threadsBefore = qvrel::baselineThreadCount();
  }
  void TearDown() override {
    ModuleTest::TearDown();
    if (m_threadsBefore <= 0) return;  // SetUp did not get that far
    EXPECT_EQ(m_threadsBefore, qvrel::waitForThreadCount(m_threadsBefore)) << qvrel::threadNames();
  }

  std::uint32_t feed(Port& port, std::uint32_t length = sizeof kPacket) {
    std::int32_t out = 9;
    return port.splitter->onceParse(CPacketData(kPacket, length), &out, 0);
  }
  void startFile(Port& port) {
    port.source->setLocalAddr("/media/clip.mp4", 0);
    port.render->setPlayWnd(kWnd, 0);
    ASSERT_EQ(14316u, port.source->readDataPacket(0));
  }
  std::size_t countLines(int level, const std::string& message) const {
    std::size_t n = 0;
    for (const QvLogRecord& r : log.records()) n += (r.level == level && r.message == message);
    return n;
  }

 private:
  int m_threadsBefore = 0;
};

// The destructor's library steps run under catch-all guards: a throw ends
// its own step and the teardown goes on with the next one.
TEST_F(FaultTest, ThrowingTeardownStepsAreCaughtAndTheAdapterStillGoes) {
  struct Row {
    const char* thrower;
    bool file;
    std::vector<std::string> calls;
    std::size_t caught;
  };
  const Row rows[] = {
      {"Stop", true, {"Stop(0)", "CloseFile(0)", "FreePort(0)"}, 1},
      {"CloseFile", true, {"Stop(0)", "CloseFile(0)"}, 1},
      {"FreePort", true, {"Stop(0)", "CloseFile(0)", "FreePort(0)"}, 1},
      {"CloseStream", false, {"Stop(0)", "CloseStream(0)"}, 1},
      {"Stop", false, {"Stop(0)", "CloseStream(0)", "FreePort(0)"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.thrower) + (row.file ? " file" : " stream"));
    restart();
    auto port = std::make_unique<Port>(*module, 7);
    if (row.file) {
      startFile(*port);
    } else {
      ASSERT_EQ(14607u, feed(*port));
    }
    newCalls();
    log.clear();
    scripted().setThrow(row.thrower, true);
    EXPECT_EQ(0, port->release());
    scripted().setThrow(row.thrower, false);
    EXPECT_EQ(row.calls, newCalls());
    EXPECT_EQ(row.caught, countLines(4, kCaught)) << join(log.messages());
    EXPECT_TRUE(log.has(1, 0, "common_filter_3rd_mgr",
                        "[CThirdAdapterFilterMgr::deleteRenderFilter] [PortID: 7] the render "
                        "filter object is deleted."));
    EXPECT_EQ(nullptr, module->getMediaOperateInstance(7));
    port.reset();
    // The library binding was still released: the module unloads and the
    // library is cleaned up once.
    EXPECT_TRUE(module->close());
    module.reset();
    EXPECT_EQ(1u, scripted().callCount("Cleanup"));
  }
}

// A throwing Cleanup at unload is caught by the loader's teardown.
TEST_F(FaultTest, ThrowingCleanupAtUnloadIsCaught) {
  {
    Port port(*module, 7);
    ASSERT_EQ(14607u, feed(port));
  }
  scripted().setThrow("Cleanup", true);
  EXPECT_TRUE(module->close());
  scripted().setThrow("Cleanup", false);
  EXPECT_TRUE(log.has(4, 1, kLoaderFile,
                      "[COrvaInterfaceMgr::~COrvaInterfaceMgr] release COrvaInterfaceMgr caught "
                      "an execption."))
      << join(log.messages());
  module.reset();
}

// Snatch runs inside the snapshot callback's guard, for single pictures
// and for the pictures of a series.
TEST_F(FaultTest, ThrowingSnatchIsCaughtInTheSnapshotCallback) {
  qvrel::TempDir dir("qvfault");
  Port port(*module, 7);
  ASSERT_EQ(14607u, feed(port));
  scripted().setThrow("Snatch", true);
  log.clear();
  const std::string picture = dir.file("p.jpg");
  // The callback answers 14965, which the action reports as "not now".
  EXPECT_EQ(14501u, port.as<CISnatchPicture>()->snatchOnce(picture, QV_PICTURE_JPEG));
  EXPECT_TRUE(log.has(4, 14965, kFilterFile,
                      "[catchSnatchPicture] [PortID: 7] capture picture throw exception, picture "
                      "format is 1."))
      << join(log.messages());

  log.clear();
  ASSERT_EQ(0u, port.as<CISnatchPicture>()->startSnatchSeries(picture, QV_PICTURE_BMP, 5, 0));
  ASSERT_TRUE(qvrel::waitUntil([&] { return scripted().callCount("Snatch") >= 4; }));
  port.as<CISnatchPicture>()->stopSnatchSeries();
  EXPECT_GE(countLines(4,
                       "[catchSnatchPicture] [PortID: 7] capture picture throw exception, "
                       "picture format is 0."),
            3u);
  scripted().setThrow("Snatch", false);
  // The port still plays.
  newCalls();
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(std::vector<std::string>{"InputData(0,188)"}, newCalls());
}

TEST_F(FaultTest, InitFailingThenSucceeding) {
  scripted().queueResult("Init", 0);
  Port port(*module, 7);
  EXPECT_EQ(14308u, feed(port));
  const std::string path = libraryPath("scripted");
  const std::string stored = testRoot() + "ThirdPart\\orva\\scripted\\" + scriptedDllName();
  EXPECT_TRUE(log.has(
      4, 1, kLoaderFile,
      "[COrvaInterfaceMgr::globalInitialLib] Failed to initial " + stored + ". error code 42"))
      << join(log.messages());
  EXPECT_TRUE(
      log.has(4, 1, kFilterFile,
              "[COrvaFilter::onceParse] [PortID: 7] failed to get interface for scripted."));
  EXPECT_EQ((std::vector<std::string>{"Init()", "GetLastErr()"}), newCalls());
  // The next packet loads and initialises again, and plays.
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ((std::vector<std::string>{"Init()", "GetPort()", "OpenStream(0)", "Play(0,0x0)",
                                      "SetVolume(0,0)", "InputData(0,188)"}),
            newCalls());
}

// Libraries that cannot be bound: each start fails with the loader's line
// and is tried again at the next packet or read; nothing is left loaded.
TEST_F(FaultTest, LibrariesThatCannotBeLoaded) {
  struct Row {
    const char* tag;
    const char* why;
  };
  const Row rows[] = {
      {"not_a_library", "a text file"},
      {"unresolved", "an undefined symbol"},
      {"no_such_tag", "no file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Port stream(*module, 7, row.tag);
    Port file(*module, 8, row.tag);
    file.source->setLocalAddr("/media/clip.mp4", 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      log.clear();
      EXPECT_EQ(14308u, feed(stream));
      EXPECT_EQ(14308u, file.source->readDataPacket(0));
      const std::string stored =
          testRoot() + "ThirdPart\\orva\\" + row.tag + "\\" + scriptedDllName();
      const std::string head =
          "[COrvaInterfaceMgr::getOrvaInterface] Error during load third dll file [" + stored +
          "], system error is ";
      std::size_t loads = 0;
      for (const QvLogRecord& r : log.records()) {
        loads +=
            r.file == kLoaderFile && r.level == 4 && r.message.compare(0, head.size(), head) == 0;
      }
      EXPECT_EQ(2u, loads) << join(log.messages());
      EXPECT_TRUE(log.has(4, 1, kFilterFile,
                          std::string("[COrvaFilter::onceParse] [PortID: 7] failed to get "
                                      "interface for ") +
                              row.tag + "."));
    }
    // Nothing else of the port works without a library, and nothing breaks.
    std::string pos = "keep";
    EXPECT_EQ(1u, stream.as<CIMediaOperate>()->getPlayPos(pos));
    EXPECT_EQ("keep", pos);
    EXPECT_EQ(15059u, stream.as<CISetDecoderInfo>()->setQuiet(0));
    EXPECT_EQ(1u, module->setAllWaveAudio(50));
  }
  EXPECT_EQ(std::vector<std::string>{}, newCalls()) << "the scripted library was never called";
}

// The picture's directory cannot be made (a file stands in its way) or
// cannot be written: 10421, with the system's code in the log line; a
// series ends at its first picture with notification 19.
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_notes;
std::mutex g_notesMutex;
void onRunInfo(std::uint32_t channel, std::uint32_t code, QvUserValue) {
  std::lock_guard<std::mutex> lock(g_notesMutex);
  g_notes.emplace_back(channel, code);
}

TEST_F(FaultTest, PictureDirectoryThatCannotBeMadeOrWritten) {
  qvrel::TempDir dir("qvfault");
  const std::string blocker = dir.file("plain_file");
  std::ofstream(blocker) << "not a directory";
  std::vector<std::string> dirs = {blocker + "/sub", "/proc/1"};
  if (geteuid() != 0) {
    const std::string locked = dir.file("locked");
    mkdir(locked.c_str(), 0500);
    dirs.push_back(locked);
  }
  // procfs reports no free space; the capacity check is not under test here.
  qvSetSnatchMinFreeBytes(0);
  Port port(*module, 7);
  ASSERT_EQ(14607u, feed(port));
  ASSERT_EQ(0u, port.as<CISetSplitterInfo>()->setSplitterRunInfoCB(&onRunInfo));
  for (const std::string& d : dirs) {
    SCOPED_TRACE(d);
    const unsigned long code = CQVSystem::createDir(d.c_str());
    ASSERT_NE(0u, code);
    newCalls();
    log.clear();
    EXPECT_EQ(10421u, port.as<CISnatchPicture>()->snatchOnce(d + "/p.jpg", QV_PICTURE_JPEG));
    EXPECT_TRUE(log.has(4, code, kFilterFile,
                        "[catchSnatchPicture] [PortID: 7] failed to create diretory " + d + "."))
        << join(log.messages());
    EXPECT_TRUE(log.has(4, 10421, kFilterFile,
                        "[COrvaFilter::snatchOnce] [PortID: 7] snatch action failed"));

    {
      std::lock_guard<std::mutex> lock(g_notesMutex);
      g_notes.clear();
    }
    ASSERT_EQ(0u,
              port.as<CISnatchPicture>()->startSnatchSeries(d + "/s.jpg", QV_PICTURE_BMP, 5, 0));
    EXPECT_TRUE(qvrel::waitUntil([] {
      std::lock_guard<std::mutex> lock(g_notesMutex);
      return !g_notes.empty();
    }));
    port.as<CISnatchPicture>()->stopSnatchSeries();
    {
      std::lock_guard<std::mutex> lock(g_notesMutex);
      EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7u, 19u}}), g_notes);
    }
    EXPECT_TRUE(log.has(4, 10421, "common_proc_media",
                        "[CTimerSnatchObject::handle_timeout] [PortID: 7] series snatch failed."))
        << join(log.messages());
    EXPECT_EQ(std::vector<std::string>{}, newCalls()) << "Snatch is not asked for";
  }
  qvSetSnatchMinFreeBytes(1024ULL * 1024ULL);
}

#if defined(QV_HAVE_REFERENCE)
// The reference library, on a stream from a real TS clip.
class ReferenceFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    qvrel::pinMediaLibraries();
    m_ts = qvrel::readFile(qvrel::mediaPath(qvrel::Media::kTs));
    FaultTest::SetUp();
  }
  void configure(Port& port) {
    port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(qvrel::referenceTemplet());
  }
  // Feeds the next chunk of the clip; returns onceParse's result.
  std::uint32_t feedClip(Port& port) {
    const std::size_t chunk = 188 * 7;
    if (m_at + chunk > m_ts.size()) m_at = 0;
    std::int32_t out = 0;
    const std::uint32_t r =
        port.splitter->onceParse(CPacketData(m_ts.data() + m_at, chunk), &out, 0);
    m_at += chunk;
    return r;
  }

  std::vector<unsigned char> m_ts;
  std::size_t m_at = 0;
};

std::atomic<int> g_frames{0};
std::atomic<int> g_inCallback{0};
void QV_STDCALL countFrame(std::uint32_t, const tagDecodeVideoFrame* frame, QvUserValue,
                           std::uint32_t) {
  g_inCallback.fetch_add(1);
  if (frame != nullptr && frame->word[10] == 1) g_frames.fetch_add(1);
  // Long enough for a delete to overlap a frame in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  g_inCallback.fetch_sub(1);
}

// StartRecord into a directory that does not exist fails for every packet,
// each logged once; the stream keeps reaching the library and playing.
TEST_F(ReferenceFaultTest, RecordIntoMissingDirectoryFailsPerPacketAndPlayGoesOn) {
  qvrel::Watchdog watchdog(std::chrono::seconds(90), "the record fault test");
  Port port(*module, 7, "reference");
  configure(port);
  port.render->setPlayWnd(0, 0);
  ASSERT_EQ(14607u, feedClip(port));
  g_frames = 0;
  ASSERT_EQ(0u, port.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(&countFrame, 1));
  std::string suffix;
  ASSERT_EQ(0u, port.as<CILocalRecord>()->startLocalRecord(0, "/nonexistent_qv_dir/rec.ts", 0, 0,
                                                           suffix));
  log.clear();
  // The whole clip once: enough for the library to start showing frames.
  const std::uint32_t packets = static_cast<std::uint32_t>(m_ts.size() / (188 * 7)) - 1;
  for (std::uint32_t i = 0; i < packets; ++i) EXPECT_EQ(14607u, feedClip(port));
  std::size_t failures = 0;
  const std::string head =
      "[COrvaFilter::innerStartRecord] [PortID: 7] call ORVA_FILTER_StartRecord failed, error code "
      "is ";
  for (const QvLogRecord& r : log.records()) {
    failures += r.level == 4 && r.code == 1 && r.message.compare(0, head.size(), head) == 0;
  }
  EXPECT_EQ(static_cast<std::size_t>(packets), failures) << join(log.messages()).substr(0, 3000);
  std::uint32_t lost = 0, total = 0;
  EXPECT_EQ(0u, port.as<CIGetSplitterInfo>()->getLostPacketRate(&lost, &total));
  EXPECT_EQ((packets + 1u) * 7u, total) << "every packet reached the library";
  EXPECT_TRUE(qvrel::waitUntil([] { return g_frames.load() > 0; })) << "the stream plays";
  port.as<CILocalRecord>()->stopLocalRecord();
  EXPECT_TRUE(log.has(3, 14612, kFilterFile,
                      "[COrvaFilter::stopLocalRecord] [PortID: 7] has not started local record."));
}

// Frames keep arriving on the library's thread while the host deletes the
// port; once the delete has returned no frame is in progress and none comes.
TEST_F(ReferenceFaultTest, FramesArrivingWhileThePortIsDeleted) {
  qvrel::Watchdog watchdog(std::chrono::seconds(120), "the frame and delete race");
  const std::string clip = qvrel::mediaPath(qvrel::Media::kMp4);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    g_frames = 0;
    auto port = std::make_unique<Port>(*module, 7 + static_cast<std::uint32_t>(round), "reference");
    configure(*port);
    port->source->setLocalAddr(clip, 0);
    port->render->setPlayWnd(0, 0);
    ASSERT_EQ(14316u, port->source->readDataPacket(0));
    ASSERT_EQ(0u, port->as<CIDecodeDataOutput>()->setOutputDecodeVideoData(&countFrame, 1));
    ASSERT_TRUE(qvrel::waitUntil([] { return g_frames.load() >= 2; }));
    // Delete from another host thread, as a host's control thread would.
    std::thread deleter([&port] { EXPECT_EQ(0, port->release()); });
    deleter.join();
    EXPECT_EQ(0, g_inCallback.load()) << "a frame still in progress after the delete";
    const int after = g_frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(after, g_frames.load()) << "a frame arrived after the delete";
    port.reset();
  }
}
#endif  // QV_HAVE_REFERENCE

}  // namespace
}  // namespace qvtest
