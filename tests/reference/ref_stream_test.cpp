// Stream play through the reference library: pushed MPEG-TS and Matroska,
// records of a running stream, and the lost-packet statistics.
#include <gtest/gtest.h>

#include <cstdio>

#include "ref_port_fixture.h"
#include "reference_tests_common.h"

namespace reftest {
namespace {

constexpr std::size_t kTs = ORVA_REF_TS_PACKET;

class StreamTest : public RefPortTest {
 protected:
  StreamTest() : RefPortTest(Open::kStream) {}

  // Plays without a window at 16 times, so a 10 s clip takes well under 1 s.
  void PlayFast() {
    ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
    for (int step = 0; step < 4; ++step) ASSERT_TRUE(L().ORVA_FILTER_FastPlay(port_));
  }

  // Pushes data[begin, end) in chunks; returns the number of calls.
  std::size_t Push(const std::vector<std::uint8_t>& data, std::size_t chunk, std::size_t begin = 0,
                   std::size_t end = SIZE_MAX) {
    end = std::min(end, data.size());
    std::size_t calls = 0;
    for (std::size_t at = begin; at < end; at += chunk, ++calls) {
      const std::size_t n = std::min(chunk, end - at);
      EXPECT_TRUE(L().ORVA_FILTER_InputData(port_, data.data() + at, static_cast<std::uint32_t>(n)))
          << "at " << at;
    }
    return calls;
  }
  void EndOfStream() { ASSERT_TRUE(L().ORVA_FILTER_InputData(port_, nullptr, 0)); }

  bool AllFramesShown() {
    return WaitFor([&] { return log_.size() >= static_cast<std::size_t>(kClipFrames); },
                   std::chrono::seconds(20));
  }

  void Lost(std::uint32_t* lost, std::uint32_t* total) {
    ASSERT_TRUE(L().ORVA_FILTER_GetLostPacketRate(port_, lost, total));
  }
};

std::vector<std::uint8_t> TsClip() {
  std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kTs));
  EXPECT_EQ(data.size() % kTs, 0u);
  EXPECT_LT(data.size(), ORVA_REF_STREAM_BUFFER) << "the clip must fit the stream buffer";
  return data;
}

class StreamChunkTest : public StreamTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StreamChunkTest, PlaysEveryFrameOfAPushedTransportStream) {
  const std::vector<std::uint8_t> data = TsClip();
  PlayFast();
  Push(data, GetParam());
  EndOfStream();
  ASSERT_TRUE(AllFramesShown()) << log_.size() << " frames";
  const std::vector<FrameLog::Entry> entries = log_.Entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kClipFrames));
  // Time 0 is the stream's first timestamp (about 1.48 s in, the audio's);
  // the first picture follows within a frame or two.
  const QvFrameWord first = entries.front().word[ORVA_REF_FRAME_TIMESTAMP];
  EXPECT_LT(first, 100u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].word[ORVA_REF_FRAME_TIMESTAMP], first + i * kClipFrameMs) << i;
  }
  EXPECT_EQ(L().ORVA_FILTER_GetPlayTime(port_), static_cast<std::int32_t>(first + 9960));
  EXPECT_EQ(L().ORVA_FILTER_GetTotalTime(port_), 0);
  std::uint32_t lost = 1, total = 0;
  Lost(&lost, &total);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(total, data.size() / kTs);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, StreamChunkTest,
                         ::testing::Values(188, 1000, 7 * 188, 4096, 65536));

TEST_F(StreamTest, PlaysAMatroskaStreamAndCountsInputCalls) {
  const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kMkv));
  PlayFast();
  const std::size_t calls = Push(data, 4096);
  EndOfStream();
  ASSERT_TRUE(AllFramesShown()) << log_.size() << " frames";
  std::uint32_t lost = 1, total = 0;
  Lost(&lost, &total);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(total, calls);
}

TEST_F(StreamTest, PlayAfterStopGoesOnWithTheBufferedData) {
  const std::vector<std::uint8_t> data = TsClip();
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));  // normal speed: most data stays buffered
  Push(data, 65536);
  ASSERT_TRUE(WaitFor([&] { return log_.size() >= 5; }));
  ASSERT_TRUE(L().ORVA_FILTER_Stop(port_));
  const QvFrameWord stopped_at = log_.Last().word[ORVA_REF_FRAME_TIMESTAMP];
  const std::size_t before = log_.size();
  PlayFast();
  EndOfStream();
  ASSERT_TRUE(WaitFor([&] { return L().ORVA_FILTER_GetPlayTime(port_) >= 9900; }));
  const std::vector<FrameLog::Entry> entries = log_.Entries();
  ASSERT_GT(entries.size(), before);
  // The new play starts where the buffer stood, not from the beginning.
  EXPECT_GT(entries[before].word[ORVA_REF_FRAME_TIMESTAMP], stopped_at);
}

TEST_F(StreamTest, SeekingAStreamIsRefused) {
  PlayFast();
  EXPECT_FALSE(L().ORVA_FILTER_SetPlayTime(port_, 1000));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_WRONG_MODE);
}

class RecordTest : public StreamTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RecordTest, RecordStartedMidStreamHoldsTheFramesPushedAfterIt) {
  const std::vector<std::uint8_t> data = TsClip();
  const std::size_t marker = data.size() / kTs * 2 / 5 * kTs;  // 40% in, on a packet boundary
  // The record starts with the first key frame whose data comes after the
  // marker: everything before it could not be decoded.
  const int expected = FramesFromKeyFrameAfter(ClipPath(Clip::kTs), marker);
  ASSERT_GT(expected, 50);
  ASSERT_LT(expected, kClipFrames);

  TempDir dir;
  const std::string path = dir.File(std::string("record") + GetParam());
  PlayFast();
  Push(data, 4096, 0, marker);
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  EXPECT_FALSE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_ALREADY);
  Push(data, 4096, marker);
  EndOfStream();
  ASSERT_TRUE(AllFramesShown());
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  int width = 0, height = 0;
  ASSERT_TRUE(ProbeSize(path, &width, &height));
  EXPECT_EQ(width, kClipWidth);
  EXPECT_EQ(height, kClipHeight);
  EXPECT_EQ(CountFrames(path), expected);
}

// ".reference" names no container (a filter appends its tag): MPEG-TS.
INSTANTIATE_TEST_SUITE_P(Containers, RecordTest, ::testing::Values(".reference", ".ts", ".mp4"));

TEST_F(StreamTest, RecordIntoAnUnwritablePathFails) {
  EXPECT_FALSE(L().ORVA_FILTER_StartRecord(port_, "/nonexistent/dir/record.ts"));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_WRITE_FAILED);
}

// The removed packets the continuity counters can reveal: with payload, not
// null packets, and with packets of the same PID before and after them that
// carry no discontinuity flag.
std::uint32_t DetectableLosses(const std::vector<std::uint8_t>& data,
                               const std::vector<bool>& removed) {
  const std::size_t count = data.size() / kTs;
  auto pid_of = [&](std::size_t i) {
    return ((data[i * kTs + 1] & 0x1F) << 8) | data[i * kTs + 2];
  };
  auto payload = [&](std::size_t i) { return (data[i * kTs + 3] & 0x10) != 0; };
  auto discontinuity = [&](std::size_t i) {
    const std::uint8_t* p = &data[i * kTs];
    return (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80);
  };
  std::uint32_t losses = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!removed[i] || !payload(i) || pid_of(i) == 0x1FFF) continue;
    bool before = false;
    for (std::size_t j = i; j-- > 0;) {
      if (!removed[j] && pid_of(j) == pid_of(i)) {
        before = true;
        break;
      }
    }
    std::size_t after = count;
    for (std::size_t j = i + 1; j < count; ++j) {
      if (!removed[j] && pid_of(j) == pid_of(i) && payload(j)) {
        after = j;
        break;
      }
    }
    if (before && after < count && !discontinuity(after)) ++losses;
  }
  return losses;
}

TEST_F(StreamTest, PacketsRemovedFromTheStreamAreReportedLost) {
  const std::vector<std::uint8_t> data = TsClip();
  const std::size_t count = data.size() / kTs;
  std::vector<bool> removed(count, false);
  std::vector<std::uint8_t> damaged;
  for (std::size_t i = 0; i < count; ++i) {
    removed[i] = i % 100 == 99;
    if (!removed[i]) damaged.insert(damaged.end(), &data[i * kTs], &data[(i + 1) * kTs]);
  }
  const std::uint32_t expected = DetectableLosses(data, removed);
  ASSERT_GT(expected, count / 100 * 9 / 10);  // nearly every removed packet is detectable
  Push(damaged, 1316);
  std::uint32_t lost = 0, total = 0;
  Lost(&lost, &total);
  EXPECT_EQ(lost, expected);
  EXPECT_EQ(total, damaged.size() / kTs);
  ASSERT_TRUE(L().ORVA_FILTER_ResetLostPacketRate(port_));
  Lost(&lost, &total);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(total, 0u);
}

TEST_F(StreamTest, AFullBufferRefusesDataWholeAndCountsItLost) {
  const std::vector<std::uint8_t> data = TsClip();
  const std::size_t chunk = 348 * kTs;  // just under 64 KiB
  std::vector<std::uint8_t> piece(data.begin(), data.begin() + chunk);
  // Not playing: nothing drains the buffer.
  std::size_t accepted = 0;
  std::uint32_t lost_before = 0, total_before = 0;
  for (;;) {
    Lost(&lost_before, &total_before);
    if (!L().ORVA_FILTER_InputData(port_, piece.data(), static_cast<std::uint32_t>(chunk))) break;
    accepted += chunk;
    ASSERT_LE(accepted, ORVA_REF_STREAM_BUFFER);
  }
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_BUFFER_FULL);
  EXPECT_GT(accepted + chunk, ORVA_REF_STREAM_BUFFER);
  std::uint32_t lost = 0, total = 0;
  Lost(&lost, &total);
  EXPECT_EQ(lost - lost_before, 348u);
  EXPECT_EQ(total - total_before, 348u);
  // What still fits is taken.
  EXPECT_TRUE(L().ORVA_FILTER_InputData(port_, piece.data(), kTs));
}

}  // namespace
}  // namespace reftest
