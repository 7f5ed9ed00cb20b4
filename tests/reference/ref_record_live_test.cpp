// Records of a stream that play does not keep up with: the file holds every
// packet handed to InputData before the record ends, however it ends
// (StopRecord, Stop, CloseStream, FreePort, Cleanup), and a file port's
// record starts at a key frame.
#include <gtest/gtest.h>

#include <functional>

#include "ref_port_fixture.h"
#include "reference_tests_common.h"
#include "ts_damage.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kChunk = 7 * ORVA_REF_TS_PACKET;  // what a camera's packets carry

class LiveRecordTest : public RefPortTest {
 protected:
  LiveRecordTest() : RefPortTest(Open::kNone) {}

  // A stream port playing at normal speed without a window.
  void PlayStream() {
    ASSERT_TRUE(L().ORVA_FILTER_OpenStream(port_));
    ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  }
  // The TS clip in camera-sized packets, spread over `total`.
  void PushClip(milliseconds total) {
    const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kTs));
    ASSERT_LT(data.size(), ORVA_REF_STREAM_BUFFER) << "the clip must fit the stream buffer";
    const std::size_t count = (data.size() + kChunk - 1) / kChunk;
    Paced(count, total, [&](std::size_t i) {
      const std::size_t at = i * kChunk;
      const auto n = static_cast<std::uint32_t>(std::min(kChunk, data.size() - at));
      EXPECT_TRUE(L().ORVA_FILTER_InputData(port_, data.data() + at, n)) << "at " << at;
    });
  }

  TempDir dir_;
};

class LiveRecordContainerTest : public LiveRecordTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(LiveRecordContainerTest, ARecordStoppedRightAfterAStreamPushedAtFourTimesHoldsEveryFrame) {
  const std::string path = dir_.File(std::string("record") + GetParam());
  ASSERT_NO_FATAL_FAILURE(PlayStream());
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  ASSERT_NO_FATAL_FAILURE(PushClip(milliseconds(kClipMs / 4)));
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  // Play, at normal speed, is far behind the input: what it has not read yet
  // is in the record all the same.
  EXPECT_LT(log_.size(), static_cast<std::size_t>(kClipFrames) / 2);
  int width = 0, height = 0;
  ASSERT_TRUE(ProbeSize(path, &width, &height)) << path;
  EXPECT_EQ(width, kClipWidth);
  EXPECT_EQ(height, kClipHeight);
  EXPECT_EQ(CountFrames(path), kClipFrames);
}

// ".reference" names no container: MPEG-TS. An MP4 plays only with its trailer.
INSTANTIATE_TEST_SUITE_P(Containers, LiveRecordContainerTest,
                         ::testing::Values(".reference", ".mp4"));

TEST_F(LiveRecordTest, ARecordOfAStreamThatDoesNotPlayHoldsEveryFrame) {
  const std::string path = dir_.File("record.mp4");
  ASSERT_TRUE(L().ORVA_FILTER_OpenStream(port_));
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  ASSERT_NO_FATAL_FAILURE(PushClip(milliseconds(0)));
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  EXPECT_EQ(log_.size(), 0u);
  EXPECT_EQ(CountFrames(path), kClipFrames);
  // The record's time starts at its first key frame, not at the stream's.
  const double start = StartSeconds(path);
  EXPECT_GE(start, 0.0);
  EXPECT_LT(start, 0.1);
}

TEST_F(LiveRecordTest, AMatroskaStreamRecordedFromItsStartHoldsEveryFrame) {
  // Its header comes only at the start: the record starts before the data.
  const std::string path = dir_.File("record.mkv");
  const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kMkv));
  ASSERT_NO_FATAL_FAILURE(PlayStream());
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  for (std::size_t at = 0; at < data.size(); at += 4096) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, data.size() - at));
    ASSERT_TRUE(L().ORVA_FILTER_InputData(port_, data.data() + at, n));
  }
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  EXPECT_EQ(CountFrames(path), kClipFrames);
}

// A Matroska stream has its header only at its start: a record started
// later reads the stream's head first, then the data from its start on.
class MatroskaMidStreamTest : public LiveRecordTest,
                              public ::testing::WithParamInterface<std::size_t> {};

TEST_P(MatroskaMidStreamTest, ARecordStartedMidStreamHoldsTheFramesFromTheNextKeyFrame) {
  const std::string path = dir_.File("record.mkv");
  const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kMkv));
  const std::size_t marker = GetParam() < 100 ? data.size() * GetParam() / 100 : GetParam();
  const int expected = FramesFromKeyFrameAfter(ClipPath(Clip::kMkv), marker);
  ASSERT_GT(expected, 0);
  ASSERT_LT(expected, kClipFrames);
  ASSERT_NO_FATAL_FAILURE(PlayStream());
  auto push = [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; at += 4096) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, end - at));
      ASSERT_TRUE(L().ORVA_FILTER_InputData(port_, data.data() + at, n));
    }
  };
  ASSERT_NO_FATAL_FAILURE(push(0, marker));
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  ASSERT_NO_FATAL_FAILURE(push(marker, data.size()));
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  EXPECT_EQ(CountFrames(path), expected);
}

// 16 KiB: while the library still keeps the stream's head; 40%: far after.
INSTANTIATE_TEST_SUITE_P(Starts, MatroskaMidStreamTest,
                         ::testing::Values(std::size_t{16 * 1024}, std::size_t{40}));

// Every way a record ends besides StopRecord completes it with everything
// handed in before.
struct RecordEnd {
  const char* name;
  std::function<bool(std::int32_t port)> end;
  bool cleans_up;
};

void PrintTo(const RecordEnd& end, std::ostream* out) { *out << end.name; }

class LiveRecordEndTest : public LiveRecordTest, public ::testing::WithParamInterface<RecordEnd> {};

TEST_P(LiveRecordEndTest, ARecordRunningWhenThePortEndsIsCompleteAndPlayable) {
  // MP4: without its trailer the file does not play at all.
  const std::string path = dir_.File("record.mp4");
  ASSERT_NO_FATAL_FAILURE(PlayStream());
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  ASSERT_NO_FATAL_FAILURE(PushClip(milliseconds(0)));
  ASSERT_TRUE(GetParam().end(port_)) << GetParam().name;
  cleaned_up_ = GetParam().cleans_up;
  int width = 0, height = 0;
  ASSERT_TRUE(ProbeSize(path, &width, &height)) << path;
  EXPECT_EQ(width, kClipWidth);
  EXPECT_EQ(CountFrames(path), kClipFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LiveRecordEndTest,
    ::testing::Values(
        RecordEnd{"Stop", [](std::int32_t p) { return L().ORVA_FILTER_Stop(p) != 0; }, false},
        RecordEnd{"CloseStream", [](std::int32_t p) { return L().ORVA_FILTER_CloseStream(p) != 0; },
                  false},
        RecordEnd{"FreePort", [](std::int32_t p) { return L().ORVA_FILTER_FreePort(p) != 0; },
                  false},
        RecordEnd{"Cleanup", [](std::int32_t) { return L().ORVA_FILTER_Cleanup() != 0; }, true}),
    [](const ::testing::TestParamInfo<RecordEnd>& info) { return std::string(info.param.name); });

TEST_F(LiveRecordTest, ARecordAfterARecordStartsAfreshAtAKeyFrame) {
  // The second record of a port takes only what comes after its start.
  const std::string first = dir_.File("first.ts");
  const std::string second = dir_.File("second.mp4");
  const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kTs));
  const std::size_t half = data.size() / ORVA_REF_TS_PACKET / 2 * ORVA_REF_TS_PACKET;
  ASSERT_TRUE(L().ORVA_FILTER_OpenStream(port_));
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, first.c_str()));
  ASSERT_TRUE(L().ORVA_FILTER_InputData(port_, data.data(), static_cast<std::uint32_t>(half)));
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, second.c_str()));
  ASSERT_TRUE(L().ORVA_FILTER_InputData(port_, data.data() + half,
                                        static_cast<std::uint32_t>(data.size() - half)));
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  const int first_frames = CountFrames(first);
  const int second_frames = CountFrames(second);
  // The halves meet inside a group of 50 frames: the frames before the
  // second half's first key frame are in neither record.
  EXPECT_GT(first_frames, kClipFrames / 2 - 25);
  EXPECT_GT(second_frames, kClipFrames / 2 - 75);
  EXPECT_LT(second_frames, kClipFrames / 2);
  EXPECT_LE(first_frames + second_frames, kClipFrames);
}

TEST_F(LiveRecordTest, AFilePortRecordsFromTheNextKeyFrameItReads) {
  const std::string path = dir_.File("record.ts");
  ASSERT_TRUE(L().ORVA_FILTER_OpenFile(port_, ClipPath(Clip::kMp4).c_str()));
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
  for (int step = 0; step < 4; ++step) ASSERT_TRUE(L().ORVA_FILTER_FastPlay(port_));
  ASSERT_TRUE(WaitFor([&] { return log_.size() >= static_cast<std::size_t>(kClipFrames); },
                      std::chrono::seconds(20)));
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  // Started before play: the whole file, read ahead of the frames shown.
  EXPECT_EQ(CountFrames(path), kClipFrames);
}

// Where a stream stops while its record runs, by the video PES around it.
struct Cut {
  const char* name;
  int frame;         // the cut lies in (or right after) the video PES with this index
  int packets_into;  // packets of the PID into that PES; -1: right after its last packet
  int extra_bytes;   // and this many bytes of the next TS packet
};

class RecordCutTest : public LiveRecordTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(RecordCutTest, ARecordStoppedMidFrameEndsAtItsLastWholeFrame) {
  const std::vector<std::uint8_t> data = ReadFile(ClipPath(Clip::kTs));
  const int video = BusiestPid(data);
  const std::size_t packets = data.size() / kTsPacketSize;
  // Packet indexes of each video PES start.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < packets; ++i) {
    const std::uint8_t* p = &data[i * kTsPacketSize];
    if ((((p[1] & 0x1F) << 8) | p[2]) == video && (p[1] & 0x40)) starts.push_back(i);
  }
  const Cut& cut = GetParam();
  ASSERT_LT(static_cast<std::size_t>(cut.frame + 1), starts.size());
  std::size_t end_packet = 0;
  int whole_frames = 0;
  if (cut.packets_into < 0) {
    // Right after the PES's last packet of the PID: that frame is whole.
    end_packet = starts[cut.frame + 1];
    for (std::size_t i = starts[cut.frame + 1]; i-- > starts[cut.frame];) {
      const std::uint8_t* p = &data[i * kTsPacketSize];
      if ((((p[1] & 0x1F) << 8) | p[2]) == video) {
        end_packet = i + 1;
        break;
      }
    }
    whole_frames = cut.frame + 1;
  } else {
    int seen = 0;
    for (std::size_t i = starts[cut.frame]; i < starts[cut.frame + 1]; ++i) {
      const std::uint8_t* p = &data[i * kTsPacketSize];
      if ((((p[1] & 0x1F) << 8) | p[2]) == video && seen++ == cut.packets_into) {
        end_packet = i;
        break;
      }
    }
    ASSERT_GT(end_packet, starts[cut.frame]) << "the frame is shorter than the cut";
    whole_frames = cut.frame;
  }
  const std::size_t end = end_packet * kTsPacketSize + static_cast<std::size_t>(cut.extra_bytes);

  const std::string path = dir_.File("cut.ts");
  ASSERT_NO_FATAL_FAILURE(PlayStream());
  ASSERT_TRUE(L().ORVA_FILTER_StartRecord(port_, path.c_str()));
  for (std::size_t at = 0; at < end; at += kChunk) {
    const auto n = static_cast<std::uint32_t>(std::min(kChunk, end - at));
    ASSERT_TRUE(L().ORVA_FILTER_InputData(port_, data.data() + at, n));
  }
  ASSERT_TRUE(L().ORVA_FILTER_StopRecord(port_));
  std::string errors;
  EXPECT_EQ(reftest::Run(
                "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                    path + "' 2>&1 >/dev/null",
                &errors),
            0);
  EXPECT_EQ(errors, "") << "ffprobe found damage in the record";
  EXPECT_EQ(CountFrames(path), whole_frames);
}

INSTANTIATE_TEST_SUITE_P(Cuts, RecordCutTest,
                         ::testing::Values(Cut{"inside_a_key_frame", 50, 8, 0},
                                           Cut{"inside_a_predicted_frame", 70, 1, 0},
                                           Cut{"inside_a_ts_packet", 70, 1, 100},
                                           Cut{"after_a_whole_frame", 70, -1, 0}),
                         [](const ::testing::TestParamInfo<Cut>& info) { return info.param.name; });

}  // namespace
}  // namespace reftest
