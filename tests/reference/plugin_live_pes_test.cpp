// Live TS through the plug-in, one frame at a time, from the muxers cameras
// and encoders use (ffmpeg with and without PES length, GStreamer's
// mpegtsmux) and from crafted layouts (stuffing in the first packet, PCRs
// mid-PES, PES that fill their last packet, a muxer that changes its
// pattern): every frame reaches the host, each picture as ffmpeg decodes the
// same file, and a frame whose end its stream marks (a length, a stuffed
// last packet) is handed on before the next frame's first byte is pushed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "plugin_ref_support.h"
#include "ts_craft.h"

namespace reftest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tscraft::Layout;
using tscraft::PesSpan;
using tscraft::Stuffing;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr std::size_t kPicture = kWidth * kHeight * 3 / 2;
// A frame whose end is known comes within this after its last byte; a
// frame that waits for the next one never does, since nothing else is pushed.
constexpr auto kHandOnWait = std::chrono::seconds(3);

std::uint64_t Hash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

struct Seen {
  long timestamp;
  std::uint64_t hash;
  bool whole;  // the record's size is a 320x240 I420 picture
};
std::mutex g_mutex;
std::vector<Seen> g_seen;

void QV_STDCALL HashingCallback(std::uint32_t, const tagDecodeVideoFrame* frame, QvUserValue,
                                std::uint32_t) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(frame->word[0]);
  const bool whole = frame->word[1] == kPicture && data != nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back({static_cast<long>(frame->word[6]), whole ? Hash(data, kPicture) : 0, whole});
}

std::vector<Seen> SeenFrames() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_seen;
}

// ffmpeg's decode of `path`: one hash per picture, in display order.
std::vector<std::uint64_t> ReferenceHashes(const std::string& path) {
  const std::string raw = path + ".yuv";
  EXPECT_EQ(Run("ffmpeg -nostdin -v error -y -i '" + path +
                "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + raw + "'"),
            0);
  const std::vector<std::uint8_t> data = ReadFile(raw);
  std::vector<std::uint64_t> hashes;
  for (std::size_t at = 0; at + kPicture <= data.size(); at += kPicture) {
    hashes.push_back(Hash(&data[at], kPicture));
  }
  return hashes;
}

std::string Ffmpeg(const std::string& name, const std::string& args) {
  return MakeClip(name, args);
}

// A clip GStreamer writes, made once per build beside the ffmpeg clips.
std::string Gstreamer(const std::string& name, const std::string& encoder) {
  // Beside the clips MakeClip makes (a one-frame clip names the directory).
  const std::string marker =
      MakeClip("gst_marker.bmp", "-f lavfi -i nullsrc=s=16x16 -frames:v 1 -c:v bmp -f image2");
  const std::string path = marker.substr(0, marker.rfind('/') + 1) + name;
  if (Run("test -s '" + path + "'") != 0) {
    const std::string pipeline =
        "gst-launch-1.0 -q videotestsrc num-buffers=50 pattern=ball ! "
        "video/x-raw,width=320,height=240,framerate=25/1,format=I420 ! " +
        encoder + " ! mpegtsmux ! filesink location='" + path + ".part'";
    EXPECT_EQ(Run(pipeline + " && mv '" + path + ".part' '" + path + "'"), 0) << pipeline;
  }
  return path;
}

std::string X264(int fps, int seconds, const std::string& extra = "",
                 const std::string& source = "testsrc2") {
  const char* separator = source.find('=') == std::string::npos ? "=" : ":";
  return "-f lavfi -i " + source + separator + "size=320x240:rate=" + std::to_string(fps) + " -t " +
         std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p -g " + std::to_string(fps) +
         " -muxdelay 0 -muxpreload 0 " + extra + " -f mpegts";
}

std::string X265(int fps, int seconds, const std::string& extra) {
  return "-f lavfi -i testsrc2=size=320x240:rate=" + std::to_string(fps) + " -t " +
         std::to_string(seconds) + " -c:v libx265 -preset ultrafast -pix_fmt yuv420p -g " +
         std::to_string(fps) + " -x265-params log-level=error" + extra +
         " -muxdelay 0 -muxpreload 0 -f mpegts";
}

const std::string kZeroLatency = "-tune zerolatency";

struct LiveCase {
  const char* name;
  std::function<std::string()> make;            // the clip's path
  std::function<Layout(std::size_t)> relayout;  // crafted: the video PES laid out again
  int fps;
  std::size_t push;  // bytes per onceParse
  // Frames from this one on no longer have their end marked (the muxer
  // changed): SIZE_MAX when the mark holds throughout, 0 when it never does.
  std::size_t marked_until;
  bool b_frames;             // the decoder holds pictures back to reorder them
  bool most_marked = true;   // most frames' ends are marked (not: only key frames')
  bool exact_fills = false;  // some PES fill their last packet exactly
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kAlways = SIZE_MAX;

Layout FirstStuffed(std::size_t) {
  Layout l;
  l.stuffing = Stuffing::kFirst;
  return l;
}

std::string DefaultMuxer25() { return Ffmpeg("pes_x264_25.ts", X264(25, 2, kZeroLatency)); }

const LiveCase kCases[] = {
    {"FfmpegDefaultMuxer25fps", DefaultMuxer25, nullptr, 25, 1316, kAlways, false},
    {"FfmpegDefaultMuxer1fps", [] { return Ffmpeg("pes_x264_1.ts", X264(1, 5, kZeroLatency)); },
     nullptr, 1, 188, kAlways, false},
    {"FfmpegDefaultMuxer5fpsOddPushes",
     [] { return Ffmpeg("pes_x264_5.ts", X264(5, 3, kZeroLatency)); }, nullptr, 5, 1001, kAlways,
     false},
    {"FfmpegPesLength10fps",
     [] {
       return Ffmpeg("pes_x264_len_10.ts", X264(10, 2, kZeroLatency + " -omit_video_pes_length 0"));
     },
     nullptr, 10, 1316, kAlways, false},
    {"FfmpegDefaultMuxer50fps", [] { return Ffmpeg("pes_x264_50.ts", X264(50, 2, kZeroLatency)); },
     nullptr, 50, 1316, kAlways, false},
    {"FfmpegWithAudio25fps",
     [] {
       return Ffmpeg("pes_x264_aac_25.ts", "-f lavfi -i sine=frequency=440 " +
                                               X264(25, 2, kZeroLatency + " -c:a aac -shortest"));
     },
     nullptr, 25, 1316, kAlways, false},
    // A still picture: most frames fit one TS packet.
    {"SinglePacketFrames",
     [] { return Ffmpeg("pes_x264_still.ts", X264(25, 2, kZeroLatency, "color=c=gray")); }, nullptr,
     25, 188, kAlways, false, false},
    {"SinglePacketFramesWithLength",
     [] {
       return Ffmpeg("pes_x264_still_len.ts",
                     X264(25, 2, kZeroLatency + " -omit_video_pes_length 0", "color=c=gray"));
     },
     nullptr, 25, 1001, kAlways, false},
    {"FfmpegHevc5fps", [] { return Ffmpeg("pes_x265_5.ts", X265(5, 3, ":bframes=0")); }, nullptr, 5,
     1316, kAlways, false},
    {"FfmpegHevc25fps", [] { return Ffmpeg("pes_x265_25.ts", X265(25, 2, ":bframes=0")); }, nullptr,
     25, 1001, kAlways, false},
    {"FfmpegH264BFrames", [] { return Ffmpeg("pes_x264_bf_25.ts", X264(25, 2, "-bf 2")); }, nullptr,
     25, 1316, kAlways, true},
    {"FfmpegHevcBFrames", [] { return Ffmpeg("pes_x265_bf_25.ts", X265(25, 2, ":bframes=3")); },
     nullptr, 25, 1316, kAlways, true},
    {"GstreamerX264",
     [] { return Gstreamer("pes_gst_x264.ts", "x264enc tune=zerolatency key-int-max=25"); },
     nullptr, 25, 1316, kAlways, false},
    {"GstreamerX265",
     [] {
       return Gstreamer(
           "pes_gst_x265.ts",
           "x265enc tune=zerolatency key-int-max=25 ! video/x-h265,stream-format=byte-stream");
     },
     nullptr, 25, 1316, kAlways, false},
    {"StuffingInFirstPacket", DefaultMuxer25, FirstStuffed, 25, 1316, 0, false},
    {"PcrOnlyFieldsMidPes", DefaultMuxer25,
     [](std::size_t) {
       Layout l;
       l.pcr_every = 3;
       return l;
     },
     25, 1001, kAlways, false},
    {"PesFillingItsLastPacket", DefaultMuxer25,
     [](std::size_t) {
       Layout l;
       l.fill_exactly = true;
       return l;
     },
     25, 1316, kAlways, false, true, true},
    {"MuxerChangesPatternMidStream", DefaultMuxer25,
     [](std::size_t k) { return k < 20 ? Layout{} : FirstStuffed(k); }, 25, 1316, 20, false},
};

class PluginLivePesTest : public PluginRefTest, public ::testing::WithParamInterface<LiveCase> {
 protected:
  void SetUp() override {
    PluginRefTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
  }
};

// The end of frame k is marked for the library: its PES carries a length,
// or a stuffed packet that is not its first ends it.
bool EndMarked(const PesSpan& span) {
  return span.length || (span.last_stuffed && span.packets > 1);
}

TEST_P(PluginLivePesTest, EveryFrameAsFfmpegDecodesItAndMarkedEndsWithoutWaiting) {
  const LiveCase& c = GetParam();
  std::string path = c.make();
  std::vector<std::uint8_t> data = ReadFile(path);
  ASSERT_FALSE(data.empty()) << path;
  const int pid = tscraft::VideoPid(data);
  ASSERT_GE(pid, 0);
  if (c.relayout) {
    data = tscraft::Relayout(data, pid, c.relayout);
    path = dir_.File("crafted.ts");
    WriteFile(path, data);
  }
  const std::vector<std::uint64_t> expected = ReferenceHashes(path);
  const std::vector<PesSpan> spans = tscraft::VideoPesSpans(data, pid);
  ASSERT_GE(spans.size(), 5u);
  ASSERT_EQ(expected.size(), spans.size()) << "ffmpeg decodes one picture per PES";
  if (c.exact_fills) {
    EXPECT_GT(std::count_if(spans.begin(), spans.end(),
                            [](const PesSpan& s) { return !s.length && !s.last_stuffed; }),
              2)
        << "too few PES fill their last packet";
  }

  // The tables first, so the host's frame output is set before frame 0.
  Push(data, c.push, 0, spans[0].begin);
  ASSERT_EQ(I<CIDecodeDataOutput>()->setOutputDecodeVideoData(&HashingCallback, kHostUser), 0u);
  const auto interval = milliseconds(1000 / c.fps);
  std::size_t marked = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const std::size_t end = k + 1 < spans.size() ? spans[k + 1].begin : data.size();
    const Clock::time_point pushed = Clock::now();
    Push(data, c.push, spans[k].begin, end);
    ASSERT_FALSE(HasFatalFailure());
    const bool must = !c.b_frames && k < c.marked_until && EndMarked(spans[k]);
    if (must) {
      ++marked;
      EXPECT_TRUE(WaitFor([&] { return SeenFrames().size() > k; }, kHandOnWait))
          << "frame " << k << " waits for the next frame's first byte";
    } else {
      std::this_thread::sleep_until(pushed + interval);
    }
  }
  if (c.marked_until == kAlways && !c.b_frames) {
    EXPECT_GT(marked, c.most_marked ? spans.size() / 2 : 0) << "the case tests little";
  }
  // A live stream does not end: its last frame may wait for a next one, and
  // a decoder that reorders holds its last pictures back.
  const std::size_t tail = c.b_frames ? 4 : 1;
  WaitFor([&] { return SeenFrames().size() + tail >= expected.size(); }, std::chrono::seconds(5));
  std::this_thread::sleep_for(milliseconds(300));
  const std::vector<Seen> seen = SeenFrames();
  EXPECT_GE(seen.size() + tail, expected.size());
  EXPECT_LE(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size() && i < expected.size(); ++i) {
    ASSERT_TRUE(seen[i].whole) << "frame " << i;
    EXPECT_EQ(seen[i].hash, expected[i]) << "frame " << i << " differs from ffmpeg's decode";
    if (i > 0) {
      EXPECT_GT(seen[i].timestamp, seen[i - 1].timestamp) << "frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginLivePesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LiveCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reftest
