// Stream play of a real transport stream through the module: packets
// handed to onceParse play, a local record taken mid-stream is a playable
// file, and the lost-packet statistics are the library's.
#include <gtest/gtest.h>

#include "plugin_ref_support.h"

namespace reftest {
namespace {

constexpr std::size_t kTs = ORVA_REF_TS_PACKET;

std::vector<std::uint8_t> TsClip() {
  std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kTs));
  EXPECT_EQ(data.size() % kTs, 0u);
  EXPECT_LT(data.size(), ORVA_REF_STREAM_BUFFER) << "the clip must fit the stream buffer";
  return data;
}

class PluginStreamTest : public PluginRefTest {
 protected:
  // The first packet starts play; then the host registers for frames and
  // asks for four steps faster, so the clip plays in well under a second.
  void StartStream(const std::vector<std::uint8_t>& data, std::size_t chunk) {
    ASSERT_NO_FATAL_FAILURE(Push(data, chunk, 0, chunk));
    ASSERT_EQ(I<CIDecodeDataOutput>()->setOutputDecodeVideoData(&HostFrames::Callback, kHostUser),
              0u);
    ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(16), 0u);
  }
  void Lost(std::uint32_t* lost, std::uint32_t* total) {
    *lost = *total = 0xdead;
    ASSERT_EQ(I<CIGetSplitterInfo>()->getLostPacketRate(lost, total), 0u);
  }
};

// At most this many frames stay in the decoder of a stream that never ends.
constexpr std::size_t kHeldBack = 24;

class PluginStreamChunkTest : public PluginStreamTest,
                              public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PluginStreamChunkTest, PushedPacketsPlayFrameAfterFrame) {
  const std::vector<std::uint8_t> data = TsClip();
  const std::size_t chunk = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartStream(data, chunk));
  ASSERT_NO_FATAL_FAILURE(Push(data, chunk, chunk));
  const std::size_t count = WaitForFramesToSettle(kClipFrames - kHeldBack);
  const std::vector<HostFrame> frames = HostFrames::All();
  ASSERT_EQ(frames.size(), count);
  ASSERT_GE(count, kClipFrames - kHeldBack);
  EXPECT_LE(count, static_cast<std::size_t>(kClipFrames));
  // One record per frame, in order, none missing.
  const QvFrameWord first = frames.front().word[6];
  EXPECT_LT(first, 100u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].word[6], first + i * kClipFrameMs) << i;
    ASSERT_EQ(frames[i].port, kHostPort) << i;
  }
  std::uint32_t lost = 0, total = 0;
  Lost(&lost, &total);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(total, data.size() / kTs);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, PluginStreamChunkTest,
                         ::testing::Values(kTs, 7 * kTs, 4096, 65536));

TEST_F(PluginStreamTest, ARecordStartedMidStreamIsAPlayableTransportStream) {
  const std::vector<std::uint8_t> data = TsClip();
  const std::size_t marker = data.size() / kTs * 2 / 5 * kTs;  // 40% in, on a packet boundary
  const std::string path = dir_.File("record");
  ASSERT_NO_FATAL_FAILURE(StartStream(data, 4096));
  ASSERT_NO_FATAL_FAILURE(Push(data, 4096, 4096, marker));
  std::string suffix = "unset";
  ASSERT_EQ(I<CILocalRecord>()->startLocalRecord(0, path, 0, 1, suffix), 0u);
  EXPECT_EQ(suffix, ".reference");
  ASSERT_NO_FATAL_FAILURE(Push(data, 4096, marker));
  WaitForFramesToSettle(kClipFrames - kHeldBack);
  I<CILocalRecord>()->stopLocalRecord();

  const std::string file = path + ".reference";
  std::string format;
  ASSERT_EQ(
      reftest::Run("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + file + "'",
                   &format),
      0)
      << file;
  EXPECT_EQ(format.substr(0, format.find('\n')), "mpegts");
  int width = 0, height = 0;
  ASSERT_TRUE(ProbeSize(file, &width, &height));
  EXPECT_EQ(width, kClipWidth);
  EXPECT_EQ(height, kClipHeight);
  // From the first key frame after the request (one every 50 frames, the
  // request came near frame 100) to what the port had read at the stop.
  const int frames = CountFrames(file);
  EXPECT_LE(frames, kClipFrames - 100);
  EXPECT_GE(frames, kClipFrames - 150 - static_cast<int>(kHeldBack));
}

TEST_F(PluginStreamTest, LostPacketsAreTheLibrarysCountAndResetToZero) {
  const std::vector<std::uint8_t> data = TsClip();
  const std::size_t packets = data.size() / kTs;
  std::vector<std::uint8_t> damaged;
  for (std::size_t i = 0; i < packets; ++i) {
    if (i % 100 != 99) damaged.insert(damaged.end(), &data[i * kTs], &data[(i + 1) * kTs]);
  }
  const std::uint32_t removed = static_cast<std::uint32_t>(packets / 100);
  ASSERT_NO_FATAL_FAILURE(Push(damaged, 7 * kTs));

  std::uint32_t lost = 0, total = 0;
  Lost(&lost, &total);
  // Nearly every removed packet shows in the continuity counters.
  EXPECT_GT(lost, removed * 9 / 10);
  EXPECT_LE(lost, removed);
  EXPECT_EQ(total, damaged.size() / kTs);
  // The same numbers as the library's own answer for the plug-in's port.
  const long library_port = LibraryPort();
  ASSERT_GE(library_port, 0);
  std::uint32_t library_lost = 0, library_total = 0;
  ASSERT_TRUE(PluginsLibrary().ORVA_FILTER_GetLostPacketRate(
      static_cast<std::int32_t>(library_port), &library_lost, &library_total));
  EXPECT_EQ(lost, library_lost);
  EXPECT_EQ(total, library_total);

  ASSERT_EQ(I<CIGetSplitterInfo>()->resetLostPacketRate(), 0u);
  Lost(&lost, &total);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(total, 0u);
}

}  // namespace
}  // namespace reftest
