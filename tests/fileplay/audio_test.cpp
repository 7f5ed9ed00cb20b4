// Sound per port and one volume for all ports: what is asked for is kept
// and reaches ports that start later; ports already bound get it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fileplay_fixture.h"

namespace qvtest {
namespace {

using Calls = std::vector<std::string>;

const char kQuiet[] = "COrvaFilter::setQuiet";
const char kAll[] = "setAllWaveAudio";

class AudioTest : public FilePlayTest {
 protected:
  CISetDecoderInfo* decoderInfo(Port& port) { return port.as<CISetDecoderInfo>(); }
  // Binds the library and opens the file but lets Play fail, so that the
  // next read still has the play step (and with it sound and volume) to do.
  void bindWithoutPlay(Port& port) {
    scripted().queueResult("Play", 0);
    port.source->setLocalAddr(kClip, 0);
    ASSERT_EQ(14308u, port.source->readDataPacket(0));
    newCalls();
  }
};

TEST_F(AudioTest, SoundBeforeBindingFailsSilentlyAndStaysOff) {
  Port port(*module, 3);
  port.source->setLocalAddr(kClip, 0);
  log.clear();
  EXPECT_EQ(15059u, decoderInfo(port)->setQuiet(0));
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());
  EXPECT_TRUE(newCalls().empty());
  ASSERT_EQ(14316u, port.source->readDataPacket(0));
  EXPECT_EQ(0u, scripted().callCount("PlaySound")) << "the request before binding was dropped";
}

struct QuietCase {
  const char* name;
  std::int32_t quiet;
  const char* call;
};
void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class QuietTable : public AudioTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietTable, PlayingPortSwitchesSoundAtOnce) {
  const QuietCase& c = GetParam();
  Port port(*module, 3);
  startFile(port);
  EXPECT_EQ(0u, decoderInfo(port)->setQuiet(c.quiet));
  EXPECT_EQ(Calls({c.call}), newCalls());
}

INSTANTIATE_TEST_SUITE_P(Values, QuietTable,
                         ::testing::Values(QuietCase{"ZeroIsOn", 0, "PlaySound(0)"},
                                           QuietCase{"OneIsOff", 1, "StopSound(0)"},
                                           QuietCase{"FiveIsOff", 5, "StopSound(0)"},
                                           QuietCase{"NegativeIsOff", -1, "StopSound(0)"}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) {
                           return info.param.name;
                         });

// The wish is kept even when the library refuses it; the start that
// follows goes by the wish.
struct QuietFailureCase {
  const char* name;
  std::vector<std::int32_t> quiets;  // the last one fails
  const char* failing;
  const char* line;
  Calls startCalls;
};
void PrintTo(const QuietFailureCase& c, std::ostream* os) { *os << c.name; }

class QuietFailure : public AudioTest, public ::testing::WithParamInterface<QuietFailureCase> {};

TEST_P(QuietFailure, Returns15059AndKeepsTheWish) {
  const QuietFailureCase& c = GetParam();
  scripted().setResult("GetLastErr", 5);
  Port port(*module, 3);
  bindWithoutPlay(port);
  for (std::size_t i = 0; i + 1 < c.quiets.size(); ++i) {
    ASSERT_EQ(0u, decoderInfo(port)->setQuiet(c.quiets[i]));
  }
  scripted().queueResult(c.failing, 0);
  log.clear();
  EXPECT_EQ(15059u, decoderInfo(port)->setQuiet(c.quiets.back()));
  expectLine(4, 15059, tag(kQuiet, 3) + c.line);
  newCalls();

  ASSERT_EQ(14316u, port.source->readDataPacket(0));
  EXPECT_EQ(c.startCalls, newCalls());
}

INSTANTIATE_TEST_SUITE_P(
    Sound, QuietFailure,
    ::testing::Values(QuietFailureCase{"OnRefused",
                                       {0},
                                       "PlaySound",
                                       "Call ORVA_FILTER_PlaySound failed, error info: 5.",
                                       {"Play(0,0x0)", "PlaySound(0)", "SetVolume(0,0)"}},
                      QuietFailureCase{"OffRefusedAfterOn",
                                       {0, 1},
                                       "StopSound",
                                       "Call ORVA_FILTER_StopSound failed, error info: 5.",
                                       {"Play(0,0x0)", "SetVolume(0,0)"}}),
    [](const ::testing::TestParamInfo<QuietFailureCase>& info) { return info.param.name; });

// Bound, but without a library port of its own: answered as before the
// library is bound, and nothing reaches the library.
TEST_F(AudioTest, SoundOnABoundPortWithoutALibraryPortCallsNothing) {
  scripted().queueResult("GetPort", -1);
  Port port(*module, 3);
  port.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  newCalls();
  log.clear();
  EXPECT_EQ(15059u, decoderInfo(port)->setQuiet(0));
  EXPECT_TRUE(newCalls().empty());
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());
}

TEST_F(AudioTest, VolumeWithoutPortsIsKeptForPortsThatStartLater) {
  EXPECT_EQ(0u, module->setAllWaveAudio(60));
  EXPECT_TRUE(newCalls().empty());
  Port port(*module, 3);
  port.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(14316u, port.source->readDataPacket(0));
  EXPECT_EQ("SetVolume(0,60)", newCalls().back());
}

TEST_F(AudioTest, VolumeReachesEveryPlayingPortInPortOrder) {
  // Port 7 starts first and gets library port 0; port 3 gets 1.
  Port seven(*module, 7);
  startFile(seven);
  Port three(*module, 3);
  startFile(three);
  EXPECT_EQ(0u, module->setAllWaveAudio(60));
  EXPECT_EQ(Calls({"SetVolume(1,60)", "SetVolume(0,60)"}), newCalls());
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());
}

TEST_F(AudioTest, UnboundPortEndsTheWalk) {
  Port three(*module, 3);
  Port seven(*module, 7);
  startFile(seven);
  EXPECT_EQ(1u, module->setAllWaveAudio(60));
  EXPECT_TRUE(newCalls().empty()) << "port 7 after it keeps its volume";
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());

  // Port 3 still has its start to do: it gets the stored volume there.
  three.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(14316u, three.source->readDataPacket(0));
  EXPECT_EQ("SetVolume(1,60)", newCalls().back());
}

TEST_F(AudioTest, RefusedVolumeIsLoggedAndTheWalkGoesOn) {
  scripted().setResult("GetLastErr", 7);
  Port seven(*module, 7);
  startFile(seven);
  Port three(*module, 3);
  startFile(three);
  scripted().queueResult("SetVolume", 0);
  EXPECT_EQ(0u, module->setAllWaveAudio(-20));
  EXPECT_EQ(Calls({"SetVolume(1,-20)", "GetLastErr()", "SetVolume(0,-20)"}), newCalls());
  expectLine(4, 1, tag(kAll, 3) + "Call ORVA_FILTER_SetVolume failed, error info: 7.");
}

// The failed open freed its library port, whose number may be another
// adapter's by now: the walk ends there as at an unbound port.
TEST_F(AudioTest, PortWhoseOpenFailedEndsTheWalkAsAnUnboundOne) {
  scripted().queueResult("OpenFile", 0);
  Port port(*module, 3);
  port.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  newCalls();
  EXPECT_EQ(1u, module->setAllWaveAudio(15));
  EXPECT_TRUE(newCalls().empty()) << "no call with the freed port number";
}

// Ports are created, started and deleted on one thread while another
// keeps setting the volume for all: no adapter may go away under a
// SetVolume call. Run this suite in the sanitizer builds too.
TEST_F(AudioTest, VolumeForAllWhilePortsComeAndGo) {
  scripted().setJournalEnabled(false);
  const int kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<int> walks{0};
  std::atomic<int> unexpected{0};

  std::thread volume([&] {
    std::int32_t v = 0;
    while (!done.load()) {
      const std::uint32_t r = module->setAllWaveAudio(v++ % 100);
      if (r != 0 && r != 1) unexpected.fetch_add(1);
      walks.fetch_add(1);
    }
  });
  std::thread ports([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (std::uint32_t n = 20; n < 24; ++n) {
        Port port(*module, n);
        port.source->setLocalAddr(kClip, 0);
        if (port.source->readDataPacket(0) != 14316u) unexpected.fetch_add(1);
        if (port.release() != 0) unexpected.fetch_add(1);
      }
    }
    done.store(true);
  });
  ports.join();
  volume.join();

  EXPECT_EQ(0, unexpected.load());
  EXPECT_GT(walks.load(), 0);
  // A port deleted between the list and its lookup is the only thing the
  // walk may report.
  for (const QvLogRecord& r : log.records()) {
    if (r.message.rfind("[setAllWaveAudio]", 0) != 0) continue;
    EXPECT_EQ(14965u, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("get filter failed.")) << r.message;
  }
  EXPECT_EQ(0u, module->setAllWaveAudio(1)) << "no port is left";
}

}  // namespace
}  // namespace qvtest
