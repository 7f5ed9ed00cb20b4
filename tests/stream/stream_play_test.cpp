// Stream play: the first valid packet starts the library side, every
// accepted packet then goes to a pending record start, to the processors
// and to the library, in that order; refused or failed packets reach
// nothing, and a failed start resumes at the step that failed.
#include <gtest/gtest.h>

#include "stream_fixture.h"

namespace qvtest {
namespace {

// As the filter's lines are compared in full, the method name in the prefix also tells which step
// wrote them: play start logs as onceParse, the record start as innerStartRecord.
const std::string kOnce = "[COrvaFilter::onceParse] [PortID: 7] ";
const std::string kRecord = "[COrvaFilter::innerStartRecord] [PortID: 7] ";

using StreamPlayTest = StreamTest;

TEST_F(StreamPlayTest, FirstPacketStartsPlayThenRecordsThenFeedsProcessorsThenLibrary) {
  Port port(*module, kPort);
  // Window, volume, record and output are all set while no library is bound. They have to be kept
  // and applied by the first packet.
  port.render->setPlayWnd(0x1234, 0);
  module->setAllWaveAudio(60);
  std::string suffix;
  ASSERT_EQ(0u, port.as<CILocalRecord>()->startLocalRecord(0, "/rec/first", 0, 0, suffix));
  ASSERT_EQ(0u, port.as<CISourceMediaOutput>()->setOutputSourceMedia(&recordOutput, 0, 5));
  log.clear();

  EXPECT_EQ(14607u, feed(port));
  // newEvents() places Output(188) by its journalAt. Six calls were journalled when it ran, Init
  // to StartRecord, so it is listed just before the seventh, InputData. PlaySound is absent
  // because sound was not asked for.
  EXPECT_EQ(Lines({"Init()", "GetPort()", "OpenStream(0)", "Play(0,0x1234)", "SetVolume(0,60)",
                   "StartRecord(0,/rec/first)", "Output(188)", "InputData(0,188)"}),
            newEvents());
  EXPECT_EQ(Lines({"2 0 " + kOnce + "ORVA_FILTER_GetPort begin.",
                   "2 0 " + kOnce + "ORVA_FILTER_GetPort end, orva filter port is 0.",
                   "2 0 " + kOnce + "ORVA_FILTER_OpenStream begin.",
                   "2 0 " + kOnce + "ORVA_FILTER_OpenStream end.",
                   "2 0 " + kOnce + "ORVA_FILTER_Play begin, play wnd is 0x1234.",
                   "2 0 " + kOnce + "ORVA_FILTER_Play end.",
                   "2 0 " + kOnce + "ORVA_FILTER_SetVolume begin, volume is 60.",
                   "2 0 " + kOnce + "ORVA_FILTER_SetVolume end.",
                   "2 0 " + kRecord + "ORVA_FILTER_StartRecord begin.",
                   "2 0 " + kRecord + "ORVA_FILTER_StartRecord end."}),
            filterLines());

  // Later packets: processors and library only, and not a line of log.
  log.clear();
  // Other lengths than the first packet's make it visible that each output and each library call
  // belongs to its own packet.
  EXPECT_EQ(14607u, feed(port, 100));
  EXPECT_EQ(14607u, feed(port, 50));
  EXPECT_EQ(Lines({"Output(100)", "InputData(0,100)", "Output(50)", "InputData(0,50)"}),
            newEvents());
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());

  // A record requested now starts with the next packet, before the
  // library gets that packet.
  port.as<CILocalRecord>()->stopLocalRecord();
  ASSERT_EQ(0u, port.as<CILocalRecord>()->startLocalRecord(0, "/rec/second", 0, 0, suffix));
  EXPECT_EQ(Lines({"StopRecord(0)"}), newEvents());
  EXPECT_EQ(14607u, feed(port, 20));
  EXPECT_EQ(Lines({"StartRecord(0,/rec/second)", "Output(20)", "InputData(0,20)"}), newEvents());

  // Stream input closes as a stream.
  EXPECT_EQ(0, port.release());
  // The second record is still running at this point, and closing the port makes no StopRecord
  // call for it.
  EXPECT_EQ(Lines({"Stop(0)", "CloseStream(0)", "FreePort(0)"}), newEvents());
}

TEST_F(StreamPlayTest, SoundAndVolumeAreSetOnceWhenPlayStartsAndTheirFailuresAreOnlyWarnings) {
  // No window was set on these ports, so Play gets 0x0.
  const std::string playBegin = "2 0 " + kOnce + "ORVA_FILTER_Play begin, play wnd is 0x0.";
  const std::string playEnd = "2 0 " + kOnce + "ORVA_FILTER_Play end.";
  const std::string soundBegin = "2 0 " + kOnce + "ORVA_FILTER_PlaySound begin.";
  const std::string soundEnd = "2 0 " + kOnce + "ORVA_FILTER_PlaySound end.";
  const std::string volumeBegin = "2 0 " + kOnce + "ORVA_FILTER_SetVolume begin, volume is 0.";
  const std::string volumeEnd = "2 0 " + kOnce + "ORVA_FILTER_SetVolume end.";
  struct Case {
    const char* failing;  // function that returns false once, or null
    Lines calls;
    Lines lines;
  };
  // A failing step adds GetLastErr() to the calls and a level 3 line to the log, but its "end"
  // line still follows, the next step still runs and the packet still reaches the library.
  const Case cases[] = {
      {nullptr,
       {"Play(0,0x0)", "PlaySound(0)", "SetVolume(0,0)", "InputData(0,188)"},
       {playBegin, playEnd, soundBegin, soundEnd, volumeBegin, volumeEnd}},
      {"PlaySound",
       {"Play(0,0x0)", "PlaySound(0)", "GetLastErr()", "SetVolume(0,0)", "InputData(0,188)"},
       {playBegin, playEnd, soundBegin,
        "3 1 " + kOnce + "Call ORVA_FILTER_PlaySound failed, error info: 42.", soundEnd,
        volumeBegin, volumeEnd}},
      {"SetVolume",
       {"Play(0,0x0)", "PlaySound(0)", "SetVolume(0,0)", "GetLastErr()", "InputData(0,188)"},
       {playBegin, playEnd, soundBegin, soundEnd, volumeBegin,
        "3 1 " + kOnce + "Call ORVA_FILTER_SetVolume failed, volume is 0, error info: 42.",
        volumeEnd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing != nullptr ? c.failing : "none failing");
    restart();
    // Sound can be asked for once the library is bound; a failed Play
    // binds it without starting play.
    scripted().queueResult("Play", 0);
    Port port(*module, kPort);
    ASSERT_EQ(1u, feed(port));
    ASSERT_EQ(0u, port.as<CISetDecoderInfo>()->setQuiet(0));
    newEvents();
    log.clear();
    // Queued after the failed first packet and for a single call, so it hits the start under test.
    // The later packet would succeed at the step if it were tried again.
    if (c.failing != nullptr) scripted().queueResult(c.failing, 0);

    EXPECT_EQ(14607u, feed(port));
    EXPECT_EQ(c.calls, newEvents());
    EXPECT_EQ(c.lines, filterLines());

    // Neither is repeated by later packets.
    EXPECT_EQ(14607u, feed(port));
    EXPECT_EQ(Lines({"InputData(0,188)"}), newEvents());
  }
}

TEST_F(StreamPlayTest, PacketWithoutDataIsRefusedBeforeAnythingElse) {
  struct Case {
    const char* name;
    const unsigned char* data;
    std::uint32_t length;
    const char* localIp;
  };
  // The last row breaks two rules at once, and 14604 must win over the 14607 of a set local
  // address: the data is checked before the address.
  const Case cases[] = {
      {"null data", nullptr, 188, ""},
      {"zero length", kPacket, 0, ""},
      {"null data while a local ip is set", nullptr, 188, "/media/clip.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    Port port(*module, kPort);
    port.source->setLocalAddr(c.localIp, 0);
    ASSERT_EQ(0u, port.as<CISourceMediaOutput>()->setOutputSourceMedia(&recordOutput, 0, 5));
    log.clear();

    EXPECT_EQ(14604u, feedPacket(port, CPacketData(c.data, c.length)));
    EXPECT_EQ(Lines({"4 14604 " + kOnce + "packet data is invalid."}), filterLines());
    EXPECT_TRUE(newEvents().empty()) << "nothing bound, nothing output";
    // A refused packet does not even bind the library, so release has no stream to close and no
    // port to free.
    EXPECT_EQ(0, port.release());
    EXPECT_TRUE(newEvents().empty()) << "nothing to close";
  }
}

TEST_F(StreamPlayTest, LocalIpRefusesEveryPacketWithoutCallingTheLibrary) {
  Port port(*module, kPort);
  port.source->setLocalAddr("10.0.0.5", 0);
  ASSERT_EQ(0u, port.as<CISourceMediaOutput>()->setOutputSourceMedia(&recordOutput, 0, 5));
  std::string suffix;
  // The output and the waiting record are there to be missed: if a refused packet got past the
  // address check, newEvents() would show it.
  ASSERT_EQ(0u, port.as<CILocalRecord>()->startLocalRecord(0, "/rec/a", 0, 0, suffix));
  log.clear();

  // An accepted packet returns 14607 too, so the result alone cannot tell a refusal. Only the log
  // line and the absence of calls do.
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(14607u, feed(port));
  const std::string refusal =
      "5 14607 " + kOnce + "local ip is not empty, not for input data play mode.";
  EXPECT_EQ(Lines({refusal, refusal}), filterLines());
  EXPECT_TRUE(newEvents().empty()) << join(newEvents());
}

TEST_F(StreamPlayTest, LocalIpRefusalLeavesFilePlayMode) {
  Port port(*module, kPort);
  port.source->setLocalAddr("/media/clip.mp4", 0);
  // File play has to be running first, or the refused packet would have no mode to disturb.
  ASSERT_EQ(14316u, port.source->readDataPacket(0));
  newEvents();

  EXPECT_EQ(14607u, feed(port));
  EXPECT_TRUE(newEvents().empty());
  // Still file play: the destructor closes the file, not a stream.
  EXPECT_EQ(0, port.release());
  EXPECT_EQ(Lines({"Stop(0)", "CloseFile(0)", "FreePort(0)"}), newEvents());
}

TEST_F(StreamPlayTest, StreamInputAfterAFailedFileStartClosesAsAStream) {
  // Queued before the file is read, so that the file start fails at its first library step and no
  // file is ever opened.
  scripted().queueResult("GetPort", -1);
  Port port(*module, kPort);
  port.source->setLocalAddr("/media/clip.mp4", 0);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  // The address has to go first; as long as it is set, packets are refused and stream play cannot
  // start.
  port.source->setLocalAddr("", 0);
  EXPECT_EQ(14607u, feed(port));
  newEvents();
  EXPECT_EQ(0, port.release());
  // The close follows the start that succeeded. Had the mode stayed with the failed file start,
  // this would read CloseFile(0).
  EXPECT_EQ(Lines({"Stop(0)", "CloseStream(0)", "FreePort(0)"}), newEvents());
}

TEST_F(StreamPlayTest, LibraryWithoutAStreamEntryCannotStartStreamPlay) {
  struct Case {
    const char* tag;
    std::uint32_t result;
  };
  // StopRecord and Snatch are not needed for a stream start.
  const Case cases[] = {{"no_playsound", 14604},   {"no_setvolume", 14604},
                        {"no_startrecord", 14604}, {"required_only", 14604},
                        {"no_stoprecord", 14607},  {"no_snatch", 14607}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    restart(c.tag);
    Port port(*module, kPort, c.tag);
    log.clear();
    EXPECT_EQ(c.result, feed(port));
    // A second packet shows that the outcome is stable: the library stays bound, so Init() appears
    // once for both, and the missing entry is found again without a call.
    EXPECT_EQ(c.result, feed(port));
    if (c.result == 14604) {
      EXPECT_EQ(Lines({"Init()"}), newEvents()) << "bound once, nothing called";
      EXPECT_TRUE(filterLines().empty()) << join(filterLines());
      // The library is bound here but never gave out a port, so there is nothing to stop, close or
      // free.
      EXPECT_EQ(0, port.release());
      EXPECT_TRUE(newEvents().empty());
    } else {
      // Both packets are in this list: the first brings the start and one InputData, the second
      // only an InputData.
      EXPECT_EQ(Lines({"Init()", "GetPort()", "OpenStream(0)", "Play(0,0x0)", "SetVolume(0,0)",
                       "InputData(0,188)", "InputData(0,188)"}),
                newEvents());
    }
  }
}

TEST_F(StreamPlayTest, FailedStartStepDropsThePacketAndTheNextPacketResumesThere) {
  // `failure` is what the step returns once. For GetPort it is -1, because 0 is a valid library
  // port; for the other two it is 0, meaning false.
  struct Case {
    const char* step;
    std::int64_t failure;
    Lines failed;      // calls of the failing packet
    std::string line;  // its error line
    Lines resumed;     // calls of the next packet
    int port;          // library port that plays in the end
  };
  // How far a failure undoes the start differs. A failed OpenStream frees port 0, so the next
  // packet asks again and plays on port 1. A failed Play keeps port 0 and its open stream, so the
  // next packet repeats Play alone.
  const Case cases[] = {
      {"GetPort",
       -1,
       {"Init()", "GetPort()", "GetLastErr()"},
       "call ORVA_FILTER_GetPort failed, error code is 42.",
       {"GetPort()", "OpenStream(0)", "Play(0,0x0)", "SetVolume(0,0)", "StartRecord(0,/rec/r)",
        "Output(188)", "InputData(0,188)"},
       0},
      {"OpenStream",
       0,
       {"Init()", "GetPort()", "OpenStream(0)", "GetLastErr()", "FreePort(0)"},
       "call ORVA_FILTER_OpenStream failed, error code is 42.",
       {"GetPort()", "OpenStream(1)", "Play(1,0x0)", "SetVolume(1,0)", "StartRecord(1,/rec/r)",
        "Output(188)", "InputData(1,188)"},
       1},
      {"Play",
       0,
       {"Init()", "GetPort()", "OpenStream(0)", "Play(0,0x0)", "GetLastErr()"},
       "call ORVA_FILTER_Play failed, error code is 42.",
       {"Play(0,0x0)", "SetVolume(0,0)", "StartRecord(0,/rec/r)", "Output(188)",
        "InputData(0,188)"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    restart();
    scripted().queueResult(c.step, c.failure);
    Port port(*module, kPort);
    ASSERT_EQ(0u, port.as<CISourceMediaOutput>()->setOutputSourceMedia(&recordOutput, 0, 5));
    std::string suffix;
    ASSERT_EQ(0u, port.as<CILocalRecord>()->startLocalRecord(0, "/rec/r", 0, 0, suffix));
    log.clear();

    EXPECT_EQ(1u, feed(port));
    EXPECT_EQ(c.failed, newEvents()) << "neither the record, the processors nor the library";
    const Lines lines = filterLines();
    // back() on an empty vector is undefined, so the test has to stop here. Only the last line is
    // compared, since the number of "begin" and "end" lines before it depends on the step.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("4 1 " + kOnce + c.line, lines.back());

    EXPECT_EQ(14607u, feed(port));
    // One Output and one InputData: the dropped packet is not kept and delivered later, while the
    // record request does survive it.
    EXPECT_EQ(c.resumed, newEvents());

    const std::string p = std::to_string(c.port);
    EXPECT_EQ(0, port.release());
    // Closing uses the port that plays in the end, which after the failed OpenStream is 1 and not
    // the one already freed.
    EXPECT_EQ(Lines({"Stop(" + p + ")", "CloseStream(" + p + ")", "FreePort(" + p + ")"}),
              newEvents());
  }
}

TEST_F(StreamPlayTest, LoaderFailureGives14308AndTheNextPacketBindsAgain) {
  // A single failure, so the second packet can show that a failed bind is not remembered.
  scripted().queueResult("Init", 0);
  Port port(*module, kPort);
  log.clear();
  EXPECT_EQ(14308u, feed(port));
  EXPECT_EQ(Lines({"4 1 " + kOnce + "failed to get interface for scripted."}), filterLines());
  EXPECT_EQ(0u, scripted().callCount("GetPort"));

  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(2u, scripted().callCount("Init"));
  // The packet that met the failure is lost; only the second one reaches the library.
  EXPECT_EQ(1u, scripted().callCount("InputData"));
}

TEST_F(StreamPlayTest, MissingLibraryFileGives14308) {
  // Creating the port with a tag that has no library raises nothing yet. The library is looked for
  // with the first packet, so the error line comes after the log was cleared.
  Port port(*module, kPort, "not_a_library");
  log.clear();
  EXPECT_EQ(14308u, feed(port));
  EXPECT_EQ(Lines({"4 1 " + kOnce + "failed to get interface for not_a_library."}), filterLines());
}

TEST_F(StreamPlayTest, FailingInputDataChangesNothing) {
  scripted().setResult("InputData", 0);
  Port port(*module, kPort);
  ASSERT_EQ(0u, port.as<CISourceMediaOutput>()->setOutputSourceMedia(&recordOutput, 0, 5));
  EXPECT_EQ(14607u, feed(port));
  newEvents();
  log.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(14607u, feed(port));
  // A failed InputData is not followed by GetLastErr(), and the packet still counts as accepted
  // with 14607.
  EXPECT_EQ(Lines({"Output(188)", "InputData(0,188)", "Output(188)", "InputData(0,188)",
                   "Output(188)", "InputData(0,188)"}),
            newEvents());
  // Looks at the whole log and not just the plug-in's lines, so a message from elsewhere in the
  // host would fail this too.
  EXPECT_TRUE(log.records().empty()) << join(log.messages());
}

TEST_F(StreamPlayTest, DisabledInputStillStartsPlayAndFeedsTheProcessorsOnly) {
  Port port(*module, kPort);
  port.as<CISourceMediaOutput>()->setInputDataEnabled(0);
  ASSERT_EQ(0u, port.as<CISourceMediaOutput>()->setOutputSourceMedia(&recordOutput, 0, 5));
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(14607u, feed(port, 10));
  // The switch does not hold back the start: the first packet still opens the stream and begins
  // play, and only InputData is left out.
  EXPECT_EQ(Lines({"Init()", "GetPort()", "OpenStream(0)", "Play(0,0x0)", "SetVolume(0,0)",
                   "Output(188)", "Output(10)"}),
            newEvents());
  EXPECT_EQ(0u, scripted().inputBytes());

  port.as<CISourceMediaOutput>()->setInputDataEnabled(1);
  EXPECT_EQ(14607u, feed(port, 30));
  // Switching the input on needs no new start. The next packet goes straight to the output and the
  // library, and the two earlier packets are not sent after it.
  EXPECT_EQ(Lines({"Output(30)", "InputData(0,30)"}), newEvents());
}

}  // namespace
}  // namespace qvtest
