// A library that hands a freed port number to the next GetPort: after a
// failed open the adapter no longer holds that number, so none of its
// operations reaches the port another adapter got with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "host/qv_result_codes.h"
#include "host_fixture.h"

namespace qvtest {
namespace {

const char kTag[] = "reuse_ports";
const char kClip[] = "/media/clip.mp4";
const unsigned char kPacket[188] = {0x47};

std::atomic<int> s_framesOfFailed{0};
std::atomic<int> s_framesOfPlaying{0};
void QV_STDCALL onFailedFrame(std::uint32_t, const tagDecodeVideoFrame*, QvUserValue,
                              std::uint32_t) {
  s_framesOfFailed.fetch_add(1);
}
void QV_STDCALL onPlayingFrame(std::uint32_t, const tagDecodeVideoFrame*, QvUserValue,
                               std::uint32_t) {
  s_framesOfPlaying.fetch_add(1);
}

class PortReuseTest : public HostTest {
 protected:
  PortReuseTest() : HostTest(setup()) {}
  Scripted& library() { return scripted(); }

 private:
  static HostSetup setup() {
    HostSetup s;
    s.tag = kTag;
    return s;
  }
};

struct FailedPortCall {
  const char* what;
  std::function<std::uint32_t(Port&)> call;
  std::uint32_t result;  // as before the library port exists
};

TEST_F(PortReuseTest, FailedOpenLeavesTheReusedNumberToItsNewOwner) {
  library().queueResult("OpenFile", 0);
  Port failed(*module, 9, kTag);
  failed.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(QV_ERR_FILE_NOT_STARTED, failed.source->readDataPacket(0));

  // The other adapter gets library port 0 again and plays a stream on it.
  Port playing(*module, 4, kTag);
  std::int32_t out = 0;
  ASSERT_EQ(QV_PACKET_TAKEN,
            playing.splitter->onceParse(CPacketData(kPacket, sizeof kPacket), &out, 0));
  ASSERT_EQ(0u, playing.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(&onPlayingFrame, 4));
  const std::vector<std::string> started = library().journal();
  ASSERT_EQ(2u, library().callCount("GetPort"));
  ASSERT_NE(started.end(), std::find(started.begin(), started.end(), "OpenStream(0)"))
      << join(started);

  const FailedPortCall calls[] = {
      {"step", [](Port& p) { return p.as<CIMediaOperate>()->setReadSpeed(0); }, QV_ERR_FAILED},
      {"pause", [](Port& p) { return p.as<CIMediaOperate>()->setReadSpeed(2); }, QV_ERR_FAILED},
      {"faster", [](Port& p) { return p.as<CIMediaOperate>()->setReadSpeed(16); }, QV_ERR_FAILED},
      {"slower", [](Port& p) { return p.as<CIMediaOperate>()->setReadSpeed(10); }, QV_ERR_FAILED},
      {"normal", [](Port& p) { return p.as<CIMediaOperate>()->setReadSpeed(12); }, QV_ERR_FAILED},
      {"seek", [](Port& p) { return p.as<CIMediaOperate>()->jumpByTime("50"); }, QV_ERR_SEEK},
      {"position",
       [](Port& p) {
         std::string pos;
         return p.as<CIMediaOperate>()->getPlayPos(pos);
       },
       QV_ERR_FAILED},
      {"sound on", [](Port& p) { return p.as<CISetDecoderInfo>()->setQuiet(0); }, QV_ERR_SOUND},
      {"sound off", [](Port& p) { return p.as<CISetDecoderInfo>()->setQuiet(1); }, QV_ERR_SOUND},
      {"frames",
       [](Port& p) {
         return p.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(&onFailedFrame, 9);
       },
       QV_ERR_NO_DECODED_FRAMES},
      {"lost packets",
       [](Port& p) {
         std::uint32_t lost = 7, total = 7;
         const std::uint32_t r = p.as<CIGetSplitterInfo>()->getLostPacketRate(&lost, &total);
         return lost == 0 && total == 0 ? r : 99u;
       },
       QV_OK},
      {"reset lost packets",
       [](Port& p) { return p.as<CIGetSplitterInfo>()->resetLostPacketRate(); }, QV_OK},
      {"picture",
       [](Port& p) {
         return p.as<CISnatchPicture>()->snatchOnce(testRoot() + "reuse/p.jpg", QV_PICTURE_JPEG);
       },
       QV_SNATCH_RETRY},
  };
  for (const FailedPortCall& c : calls) {
    const std::size_t before = library().journal().size();
    EXPECT_EQ(c.result, c.call(failed)) << c.what;
    const std::vector<std::string> all = library().journal();
    EXPECT_EQ(before, all.size()) << c.what << " reached the library: " << all.back();
  }

  // The volume walk reaches the playing port, then ends at the failed one.
  const std::size_t before = library().journal().size();
  EXPECT_EQ(QV_ERR_FAILED, module->setAllWaveAudio(60));
  const std::vector<std::string> all = library().journal();
  EXPECT_EQ(std::vector<std::string>({"SetVolume(0,60)"}),
            std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()));

  // Port 0's frames go to the host callback of the adapter that holds it.
  const std::uintptr_t words[11] = {1, 2, 3, 0, 5, 6, 7};
  ASSERT_EQ(0, library().deliverFrame(0, words));
  EXPECT_EQ(1, s_framesOfPlaying.load());
  EXPECT_EQ(0, s_framesOfFailed.load());

  // Deleting the failed adapter frees nothing; the other's port goes last.
  const std::size_t beforeRelease = library().journal().size();
  EXPECT_EQ(0, failed.release());
  EXPECT_EQ(beforeRelease, library().journal().size());
  EXPECT_EQ(0, playing.release());
  EXPECT_EQ(1u, library().callCount("CloseStream"));
  EXPECT_EQ(2u, library().callCount("FreePort"));
}

}  // namespace
}  // namespace qvtest
