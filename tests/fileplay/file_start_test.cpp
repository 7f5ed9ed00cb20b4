// File play is started by the host's packet reads: each call resumes the
// start where the last one failed, and a started port only paces the host.
#include <gtest/gtest.h>

#include <utility>

#include "fileplay_fixture.h"

namespace qvtest {
namespace {

using Calls = std::vector<std::string>;

// These tests point a port at a clip, call readDataPacket and compare the return code, the
// library's call journal, the adapter's log lines and the milliseconds slept. A read that ends in
// 14316 adds a 15 ms pause where the pause is checked, while a failed start returns 14308 without
// one. The parameterised suites make a single step, the sound or volume call, the binding or a
// library function fail. The closing tests release the port and check which calls undo the
// progress made.
const char kRead[] = "COrvaFilter::readDataPacket";
const char kDtor[] = "COrvaFilter::~COrvaFilter";

class FileStartTest : public FilePlayTest {
 protected:
  // Port 3 pointed at the clip and the window, log cleared of the
  // configuration line.
  void configure(Port& port) {
    port.source->setLocalAddr(kClip, 0);
    port.render->setPlayWnd(kWnd, 0);
    log.clear();
    // Empties the journal, so that the next comparison starts with the calls of the first read.
    newCalls();
  }
};

TEST_F(FileStartTest, FirstReadRunsTheWholeStartInOrderAndPacesOnce) {
  Port port(*module, 3);
  configure(port);
  EXPECT_EQ(14316u, port.source->readDataPacket(0));
  // Each step needs the one before it: the port number goes into OpenFile, and Play needs the open
  // file. PlaySound is absent because nobody asked for sound, while the volume is set in any case.
  EXPECT_EQ(Calls({"Init()", "GetPort()", "OpenFile(0,/media/clip.mp4)", "Play(0,0x1234)",
                   "SetVolume(0,0)"}),
            newCalls());
  EXPECT_EQ(15u, s_sleptMs);

  const std::string p = tag(kRead, 3);
  EXPECT_EQ(
      Calls({p + "ORVA_FILTER_GetPort begin.",
             p + "ORVA_FILTER_GetPort end, orva filter port is 0.",
             p + "ORVA_FILTER_OpenFile begin. file name is /media/clip.mp4.",
             p + "ORVA_FILTER_OpenFile end.", p + "ORVA_FILTER_Play begin, play wnd is 0x1234.",
             p + "ORVA_FILTER_Play end.", p + "ORVA_FILTER_SetVolume begin, volume is 0.",
             p + "ORVA_FILTER_SetVolume end."}),
      filterLines());
  for (const QvLogRecord& r : log.records()) {
    // The loader and the registry log to the same place, so their records are skipped before level
    // and code are checked.
    if (r.file != kFilterFile) continue;
    EXPECT_EQ(2, r.level) << r.message;
    EXPECT_EQ(0u, r.code) << r.message;
  }

  // Started: the next reads only pace.
  log.clear();
  EXPECT_EQ(14316u, port.source->readDataPacket(0));
  // A different argument changes neither the result nor the pause.
  EXPECT_EQ(14316u, port.source->readDataPacket(7));
  EXPECT_TRUE(newCalls().empty());
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());
  // Three reads of 15 ms each, the first one included.
  EXPECT_EQ(45u, s_sleptMs);
}

// A failed step returns at once; the next read starts again at that step.
struct ResumeCase {
  const char* name;
  const char* failing;  // function whose next result is a failure
  // GetPort fails with -1 because 0 is a valid port number; OpenFile and Play fail with 0.
  std::int64_t failure;
  Calls firstCalls;
  std::string failLine;  // level 4, code 1
  // Calls of the second read only; they show which steps were kept from the first.
  Calls retryCalls;
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class FileStartResume : public FileStartTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(FileStartResume, FailedStepReturnsAtOnceAndIsRetriedFromItsStart) {
  const ResumeCase& c = GetParam();
  scripted().setResult("GetLastErr", 77);
  // Queued for one call only, so the same step succeeds on the second read.
  scripted().queueResult(c.failing, c.failure);
  Port port(*module, 3);
  configure(port);

  EXPECT_EQ(14308u, port.source->readDataPacket(0));
  EXPECT_EQ(c.firstCalls, newCalls());
  EXPECT_EQ(0u, s_sleptMs) << "a failure does not pause";
  expectLine(4, 1, tag(kRead, 3) + c.failLine);

  EXPECT_EQ(14316u, port.source->readDataPacket(0));
  EXPECT_EQ(c.retryCalls, newCalls());
  EXPECT_EQ(15u, s_sleptMs);
  EXPECT_EQ(1u, scripted().callCount("Init")) << "the library is bound once";
}

// A failed OpenFile gives its port back, so the retry starts at GetPort and works on port 1. A
// failed Play keeps port 0 and the open file, so the retry starts at Play. In the OpenFile case
// the error code is fetched before FreePort is called.
INSTANTIATE_TEST_SUITE_P(
    Steps, FileStartResume,
    ::testing::Values(ResumeCase{"GetPort",
                                 "GetPort",
                                 -1,
                                 {"Init()", "GetPort()", "GetLastErr()"},
                                 "call ORVA_FILTER_GetPort failed, error code is 77.",
                                 {"GetPort()", "OpenFile(0,/media/clip.mp4)", "Play(0,0x1234)",
                                  "SetVolume(0,0)"}},
                      ResumeCase{"OpenFile",
                                 "OpenFile",
                                 0,
                                 {"Init()", "GetPort()", "OpenFile(0,/media/clip.mp4)",
                                  "GetLastErr()", "FreePort(0)"},
                                 "call ORVA_FILTER_OpenFile failed, error code is 77.",
                                 {"GetPort()", "OpenFile(1,/media/clip.mp4)", "Play(1,0x1234)",
                                  "SetVolume(1,0)"}},
                      ResumeCase{"Play",
                                 "Play",
                                 0,
                                 {"Init()", "GetPort()", "OpenFile(0,/media/clip.mp4)",
                                  "Play(0,0x1234)", "GetLastErr()"},
                                 "call ORVA_FILTER_Play failed, error code is 77.",
                                 {"Play(0,0x1234)", "SetVolume(0,0)"}}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

TEST_F(FileStartTest, SoundAskedForAfterBindingIsSwitchedOnWhenPlayStarts) {
  // One failed Play leaves the library bound and the file open but not playing, which is the state
  // in which the sound request has to arrive.
  scripted().queueResult("Play", 0);
  Port port(*module, 3);
  configure(port);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  ASSERT_EQ(0u, port.as<CISetDecoderInfo>()->setQuiet(0));
  // Anything setQuiet itself called is discarded, so the PlaySound expected below can only come
  // from the second read.
  newCalls();
  log.clear();

  EXPECT_EQ(14316u, port.source->readDataPacket(0));
  // PlaySound comes after Play and before SetVolume.
  EXPECT_EQ(Calls({"Play(0,0x1234)", "PlaySound(0)", "SetVolume(0,0)"}), newCalls());
  const std::string p = tag(kRead, 3);
  EXPECT_EQ(
      Calls({p + "ORVA_FILTER_Play begin, play wnd is 0x1234.", p + "ORVA_FILTER_Play end.",
             p + "ORVA_FILTER_PlaySound begin.", p + "ORVA_FILTER_PlaySound end.",
             p + "ORVA_FILTER_SetVolume begin, volume is 0.", p + "ORVA_FILTER_SetVolume end."}),
      filterLines());
}

// Sound and volume failures are warnings: play is started all the same.
struct WarningCase {
  const char* name;
  const char* failing;
  Calls calls;
  std::string warning;  // level 3, code 1
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class FileStartWarning : public FileStartTest, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(FileStartWarning, IsLoggedAndTheStartGoesOn) {
  const WarningCase& c = GetParam();
  scripted().setResult("GetLastErr", 31);
  // Play fails once so that sound can be requested before playback starts; without that request
  // PlaySound would not be called and its failure could not be tested.
  scripted().queueResult("Play", 0);
  Port port(*module, 3);
  configure(port);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  ASSERT_EQ(0u, port.as<CISetDecoderInfo>()->setQuiet(0));
  // Set after setQuiet, so the failure is in place just for the read under test.
  scripted().setResult(c.failing, 0);
  newCalls();

  EXPECT_EQ(14316u, port.source->readDataPacket(0));
  // The error code is fetched right after the failing call. A failed PlaySound does not keep
  // SetVolume from being called.
  EXPECT_EQ(c.calls, newCalls());
  expectLine(3, 1, tag(kRead, 3) + c.warning);
  EXPECT_EQ(15u, s_sleptMs);
  // Started: the sound and volume are not tried again.
  EXPECT_EQ(14316u, port.source->readDataPacket(0));
  EXPECT_TRUE(newCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    SoundAndVolume, FileStartWarning,
    ::testing::Values(
        WarningCase{"PlaySound",
                    "PlaySound",
                    {"Play(0,0x1234)", "PlaySound(0)", "GetLastErr()", "SetVolume(0,0)"},
                    "Call ORVA_FILTER_PlaySound failed, error info: 31."},
        WarningCase{"SetVolume",
                    "SetVolume",
                    {"Play(0,0x1234)", "PlaySound(0)", "SetVolume(0,0)", "GetLastErr()"},
                    "Call ORVA_FILTER_SetVolume failed, volume is 0, error info: 31."}),
    [](const ::testing::TestParamInfo<WarningCase>& info) { return info.param.name; });

TEST_F(FileStartTest, EmptyPathIsNotFilePlayAndOnlyPaces) {
  Port port(*module, 3);
  log.clear();
  // Both reads must log the line, since a port without a path never counts as started. Two pauses
  // of 15 ms give the 30 below.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(14316u, port.source->readDataPacket(0));
  EXPECT_TRUE(scripted().journal().empty()) << "the library is not even loaded";
  EXPECT_EQ(30u, s_sleptMs);
  EXPECT_EQ(2u,
            log.withMessage(tag(kRead, 3) + "file name is empty, not for file play mode.").size());
  expectLine(5, 14316, tag(kRead, 3) + "file name is empty, not for file play mode.");
}

// The library cannot be bound: the loader's code goes into the line, and
// every read tries the binding again.
struct BindCase {
  const char* name;
  const char* tag;
  // Null where loading the library itself is what fails, as with a missing file or one that is not
  // a library.
  const char* failingInit;  // scripted function made to fail, or null
};
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class FileStartBind : public FileStartTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(FileStartBind, FailureReturns14308WithTheLoadersCode) {
  const BindCase& c = GetParam();
  // A permanent result, unlike a queued one, so the second read fails in the same way.
  if (c.failingInit != nullptr) scripted().setResult(c.failingInit, 0);
  Port port(*module, 3, c.tag);
  configure(port);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(14308u, port.source->readDataPacket(0));
  EXPECT_EQ(0u, s_sleptMs);
  const std::vector<QvLogRecord> lines =
      log.withMessage(tag(kRead, 3) + "failed to get interface for " + c.tag + ".");
  // One line per read shows that a failed binding is not remembered.
  ASSERT_EQ(2u, lines.size()) << join(log.messages());
  for (const QvLogRecord& r : lines) {
    EXPECT_EQ(4, r.level);
    EXPECT_EQ(1u, r.code) << "the loader's result";
    EXPECT_EQ(kFilterFile, r.file);
  }
  // Releasing a port that never bound a library still returns 0.
  EXPECT_EQ(0, port.release());
}

INSTANTIATE_TEST_SUITE_P(Loader, FileStartBind,
                         ::testing::Values(BindCase{"MissingLibrary", "absent", nullptr},
                                           BindCase{"NotALibrary", "not_a_library", nullptr},
                                           BindCase{"InitFails", "scripted", "Init"}),
                         [](const ::testing::TestParamInfo<BindCase>& info) {
                           return info.param.name;
                         });

// A library without the sound or volume function binds but cannot start
// file play; the adapter says nothing of its own about it.
class FileStartLacking : public FileStartTest, public ::testing::WithParamInterface<const char*> {};

// Two reads but a single Init: the binding succeeds and is kept, and the start is refused before
// GetPort is ever called.
TEST_P(FileStartLacking, CannotStartFilePlay) {
  Scripted lacking(GetParam());
  Port port(*module, 3, GetParam());
  configure(port);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(14308u, port.source->readDataPacket(0));
  EXPECT_EQ(Calls({"Init()"}), lacking.journal());
  EXPECT_EQ(0u, s_sleptMs);
  for (const QvLogRecord& r : log.records()) {
    // The adapter puts the method name into its own lines, so searching for it finds any line
    // written by the read.
    EXPECT_EQ(std::string::npos, r.message.find(kRead)) << r.message;
  }
  // Only bound: nothing to stop, close or free.
  EXPECT_EQ(0, port.release());
  // The journal is read whole here, not just its new part, so Init must still be the only entry
  // after the release.
  EXPECT_EQ(Calls({"Init()"}), lacking.journal());
}

INSTANTIATE_TEST_SUITE_P(Library, FileStartLacking,
                         ::testing::Values("no_playsound", "no_setvolume"));

// What the destructor undoes depends on how far the file play got.
TEST_F(FileStartTest, PortOpenButNotPlayingIsClosedAndFreedWithoutStop) {
  // Play fails for good, so the port holds a library port and an open file but never plays.
  scripted().setResult("Play", 0);
  Port port(*module, 3);
  configure(port);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  newCalls();
  log.clear();
  EXPECT_EQ(0, port.release());
  // Undone in reverse order of the start, and without Stop, because Play never succeeded.
  EXPECT_EQ(Calls({"CloseFile(0)", "FreePort(0)"}), newCalls());
  const std::string p = tag(kDtor, 3);
  EXPECT_EQ(Calls({p + "ORVA_FILTER_CloseFile begin.", p + "ORVA_FILTER_CloseFile end.",
                   p + "ORVA_FILTER_FreePort begin, orva filter port is 0.",
                   p + "ORVA_FILTER_FreePort end."}),
            filterLines());
}

TEST_F(FileStartTest, PortObtainedAfterAFailedOpenIsTheOneReleased) {
  // The failed open gives port 0 back, and the second read obtains port 1.
  scripted().queueResult("OpenFile", 0);
  Port port(*module, 3);
  configure(port);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  ASSERT_EQ(14316u, port.source->readDataPacket(0));
  newCalls();
  EXPECT_EQ(0, port.release());
  // Only port 1 may appear here: port 0 was already freed during the failed start, and naming it
  // again would release it twice.
  EXPECT_EQ(Calls({"Stop(1)", "CloseFile(1)", "FreePort(1)"}), newCalls());
}

TEST_F(FileStartTest, ReadWithoutPathKeepsAStreamPortClosingAsAStream) {
  // The first byte is 0x47 and the remaining 187 are zero.
  static const unsigned char bytes[188] = {0x47};
  Port port(*module, 3);
  std::int32_t out = 0;
  // Starts the port through the splitter, as a stream and not as a file.
  ASSERT_EQ(14607u, port.splitter->onceParse(CPacketData(bytes, sizeof(bytes)), &out, 0));
  // With no path set, this read only paces. If it marked the port as file play, the release would
  // call CloseFile in place of CloseStream.
  EXPECT_EQ(14316u, port.source->readDataPacket(0));
  newCalls();
  EXPECT_EQ(0, port.release());
  EXPECT_EQ(Calls({"Stop(0)", "CloseStream(0)", "FreePort(0)"}), newCalls());
}

}  // namespace
}  // namespace qvtest
