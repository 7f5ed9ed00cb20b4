// Local records through the module on the reference library: a record of a
// stream holds every packet the host handed to onceParse before the record
// ended, however far play lags behind, and however the record ends.
#include <gtest/gtest.h>

#include <functional>

#include "plugin_ref_support.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kChunk = 7 * ORVA_REF_TS_PACKET;

class PluginRecordTest : public PluginRefTest {
 protected:
  // Requests the record before the first packet, so it starts with the
  // stream, then hands the TS clip to onceParse spread over `total`; play
  // runs at normal speed.
  void RecordWhilePushing(milliseconds total) {
    std::string suffix;
    ASSERT_EQ(I<CILocalRecord>()->startLocalRecord(0, dir_.File("record"), 0, 1, suffix), 0u);
    ASSERT_EQ(suffix, ".reference");
    const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kTs));
    const std::size_t count = (data.size() + kChunk - 1) / kChunk;
    Paced(count, total, [&](std::size_t i) {
      const std::size_t at = i * kChunk;
      const CPacketData packet(data.data() + at,
                               static_cast<std::uint32_t>(std::min(kChunk, data.size() - at)));
      std::int32_t out = -1;
      EXPECT_EQ(port_->splitter->onceParse(packet, &out, 0), 14607u) << "at " << at;
      if (i == 0) {
        EXPECT_EQ(
            I<CIDecodeDataOutput>()->setOutputDecodeVideoData(&HostFrames::Callback, kHostUser),
            0u);
      }
    });
  }
  std::string RecordFile() const { return dir_.File("record.reference"); }

  // The record is a transport stream with every frame of the clip.
  void ExpectWholeClip() {
    std::string format;
    ASSERT_EQ(reftest::Run("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" +
                               RecordFile() + "'",
                           &format),
              0)
        << RecordFile();
    EXPECT_EQ(format.substr(0, format.find('\n')), "mpegts");
    int width = 0, height = 0;
    ASSERT_TRUE(ProbeSize(RecordFile(), &width, &height));
    EXPECT_EQ(width, kClipWidth);
    EXPECT_EQ(height, kClipHeight);
    EXPECT_EQ(CountFrames(RecordFile()), kClipFrames);
  }
};

TEST_F(PluginRecordTest, ARecordStoppedRightAfterAStreamPushedAtFourTimesHoldsEveryFrame) {
  ASSERT_NO_FATAL_FAILURE(RecordWhilePushing(milliseconds(kClipMs / 4)));
  I<CILocalRecord>()->stopLocalRecord();
  // Play at normal speed is far behind what was handed in.
  EXPECT_LT(HostFrames::Size(), static_cast<std::size_t>(kClipFrames) / 2);
  ExpectWholeClip();
}

// The ways a record still running can end without stopLocalRecord.
struct RunningRecordEnd {
  const char* name;
  std::function<void(PluginRefTest* test)> end;
};
void PrintTo(const RunningRecordEnd& end, std::ostream* out) { *out << end.name; }

class PluginRecordEndTest : public PluginRecordTest,
                            public ::testing::WithParamInterface<RunningRecordEnd> {
 public:
  // The host deletes the port's filters: the adapter stops, closes and
  // frees its library port.
  static void Release(PluginRefTest* test) { static_cast<PluginRecordEndTest*>(test)->Unload(); }
  // The library is cleaned up under the plug-in (its last user goes); the
  // plug-in's own teardown afterwards finds the port gone.
  static void CleanUpLibrary(PluginRefTest*) {
    ASSERT_TRUE(PluginsLibrary().ORVA_FILTER_Cleanup());
  }
};

TEST_P(PluginRecordEndTest, ARecordRunningWhenThePortEndsIsCompleteAndPlayable) {
  ASSERT_NO_FATAL_FAILURE(RecordWhilePushing(milliseconds(0)));
  ASSERT_NO_FATAL_FAILURE(GetParam().end(this));
  ExpectWholeClip();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PluginRecordEndTest,
    ::testing::Values(RunningRecordEnd{"PortReleased", &PluginRecordEndTest::Release},
                      RunningRecordEnd{"LibraryCleanedUp", &PluginRecordEndTest::CleanUpLibrary}),
    [](const ::testing::TestParamInfo<RunningRecordEnd>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace reftest
