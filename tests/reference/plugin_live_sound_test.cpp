// Live streams with sound through the plug-in: clips whose muxers pack
// their audio in large PES (so it arrives well after its pictures), or send
// it ahead of them, pushed at the camera's pace with the port's sound on.
// The sound device is SDL's disk driver: every second of the clip's tone
// must reach it, and every picture the host. With the sound off the
// pictures are shown as at once as without sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "plugin_live_support.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

constexpr int kSeconds = 4;

// Interleaved 48 kHz stereo samples, as the device plays them.
std::vector<std::int16_t> Samples(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Seconds of tone: 10 ms blocks whose RMS is that of the clip's tone (1/8
// of full scale) rather than silence. A gap inside the tone can add a block.
double ToneSeconds(const std::vector<std::int16_t>& samples) {
  constexpr std::size_t kBlock = 480 * 2;
  int blocks = 0;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    double sum = 0;
    for (std::size_t i = at; i < at + kBlock; ++i) sum += double(samples[i]) * samples[i];
    if (std::sqrt(sum / kBlock) > 1000.0) ++blocks;
  }
  return blocks * 0.01;
}

// The sound's energy: a share of a clip's that no gap or split changes.
double Energy(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (const std::int16_t s : samples) sum += double(s) * s;
  return sum;
}

// The clip's sound, decoded by ffmpeg as the device would play it.
std::vector<std::int16_t> ClipSound(const std::string& clip, const TempDir& dir) {
  const std::string raw = dir.File("clip.raw");
  EXPECT_EQ(Run("ffmpeg -nostdin -v error -y -i '" + clip + "' -vn -f s16le -ar 48000 -ac 2 '" +
                raw + "'"),
            0);
  return Samples(ReadFile(raw));
}

// Frame and tone made by ffmpeg, muxed by ffmpeg with `audio` as the sound.
std::string FfmpegClip(const std::string& name, const std::string& audio) {
  return MakeClip(name,
                  "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 "
                  "-t " +
                      std::to_string(kSeconds) +
                      " -c:v libx264 -tune zerolatency -g 25 -pix_fmt yuv420p " + audio +
                      " -shortest -f mpegts");
}

// The same picture and a tone muxed by GStreamer's mpegtsmux.
std::string GstreamerClip(const std::string& name) {
  const int frames = kSeconds * 25;
  return MakeClipWith(
      name,
      "gst-launch-1.0 -q mpegtsmux name=mux videotestsrc num-buffers=" + std::to_string(frames) +
          " ! video/x-raw,width=640,height=360,framerate=25/1 ! x264enc tune=zerolatency "
          "key-int-max=25 speed-preset=ultrafast ! video/x-h264,profile=constrained-baseline "
          "! h264parse ! mux. audiotestsrc freq=440 volume=0.125 samplesperbuffer=1920 "
          "num-buffers=" +
          std::to_string(frames) +
          " ! audio/x-raw,rate=48000,channels=2 ! avenc_aac bitrate=64000 ! aacparse ! mux. "
          "mux. ! filesink location=");
}

// Moves every audio PES's timestamps `ms` later: its sound arrives that much
// ahead of its time (ahead of its picture).
void ShiftAudioTimestamps(std::vector<std::uint8_t>* data, int ms) {
  const std::int64_t shift = std::int64_t{ms} * 90;
  auto shift_at = [shift](std::uint8_t* p) {
    std::int64_t ts = (std::int64_t{p[0] & 0x0E} << 29) | (std::int64_t{p[1]} << 22) |
                      (std::int64_t{p[2] & 0xFE} << 14) | (std::int64_t{p[3]} << 7) | (p[4] >> 1);
    ts = (ts + shift) & ((std::int64_t{1} << 33) - 1);
    p[0] = static_cast<std::uint8_t>((p[0] & 0xF1) | ((ts >> 29) & 0x0E));
    p[1] = static_cast<std::uint8_t>(ts >> 22);
    p[2] = static_cast<std::uint8_t>(((ts >> 14) & 0xFE) | 1);
    p[3] = static_cast<std::uint8_t>(ts >> 7);
    p[4] = static_cast<std::uint8_t>(((ts << 1) & 0xFE) | 1);
  };
  for (std::size_t at = 0; at + kTs <= data->size(); at += kTs) {
    std::uint8_t* p = &(*data)[at];
    if ((p[1] & 0x40) == 0) continue;
    const std::size_t off = PayloadOffset(p);
    if (off + 14 > kTs) continue;
    std::uint8_t* pes = p + off;
    const bool audio = (pes[3] & 0xE0) == 0xC0 || pes[3] == 0xBD;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !audio) continue;
    if (pes[7] & 0x80) shift_at(pes + 9);
    if (pes[7] & 0x40) shift_at(pes + 14);
  }
}

struct SoundCase {
  const char* name;
  std::function<std::string()> clip;
  bool sound_on = true;
  int audio_ahead_ms = 0;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

const SoundCase kCases[] = {
    {"Aac16kHz32Kbits",
     [] { return FfmpegClip("live_snd_aac32.ts", "-c:a aac -ar 16000 -ac 1 -b:a 32k"); }},
    {"Aac48kHz64Kbits",
     [] { return FfmpegClip("live_snd_aac64.ts", "-c:a aac -ar 48000 -b:a 64k"); }},
    {"Aac128Kbits", [] { return FfmpegClip("live_snd_aac128.ts", "-c:a aac -b:a 128k"); }},
    {"Mp2", [] { return FfmpegClip("live_snd_mp2.ts", "-c:a mp2 -b:a 128k"); }},
    {"Ac3", [] { return FfmpegClip("live_snd_ac3.ts", "-c:a ac3 -b:a 96k"); }},
    {"GstreamerAac", [] { return GstreamerClip("live_gst_aac.ts"); }},
    {"SoundAheadOfPicture",
     [] { return FfmpegClip("live_snd_aac64.ts", "-c:a aac -ar 48000 -b:a 64k"); }, true, 600},
    {"SoundOff",
     [] { return FfmpegClip("live_snd_aac32.ts", "-c:a aac -ar 16000 -ac 1 -b:a 32k"); }, false},
};

class PluginLiveSoundTest : public PluginLiveTest, public ::testing::WithParamInterface<SoundCase> {
 protected:
  void SetUp() override {
    device_ = std::make_unique<DiskSoundDevice>(dir_.File("sound.raw"));
    PluginLiveTest::SetUp();
  }
  void TearDown() override {
    PluginLiveTest::TearDown();
    device_.reset();
  }

  std::unique_ptr<DiskSoundDevice> device_;
};

TEST_P(PluginLiveSoundTest, EverySampleHeardAndEveryPictureShown) {
  const SoundCase& c = GetParam();
  const std::string clip = c.clip();
  std::vector<std::uint8_t> data = ReadFile(clip);
  if (c.audio_ahead_ms > 0) ShiftAudioTimestamps(&data, c.audio_ahead_ms);
  const std::vector<std::int16_t> sound = ClipSound(clip, dir_);
  const double tone = ToneSeconds(sound);
  ASSERT_GT(tone, kSeconds - 0.5);
  if (c.sound_on) {
    after_push_ = [this](std::size_t k) {
      if (k != 0) return;
      EXPECT_EQ(I<CISetDecoderInfo>()->setQuiet(0), 0u);
      EXPECT_EQ(module->setAllWaveAudio(100), 0u);
    };
  }
  const std::vector<Clock::time_point> pushed = PushAtPace(data, 1.0);
  const std::vector<Seen> seen = WaitForFrames(pushed.size() - 1);
  ASSERT_GE(seen.size(), pushed.size() - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].timestamp - seen[i - 1].timestamp, kFrameMs) << "frame " << i;
  }
  const std::vector<double> latency = Latencies(seen, pushed);
  std::this_thread::sleep_for(milliseconds(1500));  // the last sound plays out
  Unload();                                         // closes the device: the file is complete
  const std::vector<std::int16_t> device =
      c.sound_on ? Samples(ReadFile(dir_.File("sound.raw"))) : std::vector<std::int16_t>{};
  const double heard = ToneSeconds(device);
  const double energy = Energy(device) / Energy(sound);
  std::printf(
      "%s: tone %.2f s of %.2f (energy %.3f of the clip's), latency p50 %.1f p99 %.1f ms, "
      "live delay at the end %d ms\n",
      c.name, heard, tone, energy, Percentile(latency, 0.5), Percentile(latency, 0.99),
      delays_.empty() ? -1 : delays_.back());
  if (c.sound_on) {
    EXPECT_GE(heard, 0.99 * tone);
    // All of it, and nothing played twice.
    EXPECT_GE(energy, 0.99);
    EXPECT_LE(energy, 1.01);
  } else {
    // Nothing held for sound, whose need here is over 400 ms. How close to
    // its arrival a picture comes is row 9's figure; sanitizer builds are
    // slower, so the bound here only tells the two apart.
    EXPECT_LT(Percentile(latency, 0.5), 100.0);
    std::vector<double> delays(delays_.begin(), delays_.end());
    EXPECT_LT(Percentile(delays, 0.5), 100.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginLiveSoundTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SoundCase>& info) {
                           return std::string(info.param.name);
                         });

using PluginLiveSoundSwitchTest = PluginLiveSoundTest;

TEST_F(PluginLiveSoundSwitchTest, SwitchingSoundOnAndOffWhilePlayingMovesOnlyForward) {
  const std::string clip = MakeClip(
      "live_snd_aac64_6s.ts",
      "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t 6 -c:v libx264 "
      "-tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -shortest -f mpegts");
  // On at 1.6 s, off at 3.2 s.
  after_push_ = [this](std::size_t k) {
    if (k == 40) {
      EXPECT_EQ(I<CISetDecoderInfo>()->setQuiet(0), 0u);
      EXPECT_EQ(module->setAllWaveAudio(100), 0u);
    }
    if (k == 80) {
      EXPECT_EQ(I<CISetDecoderInfo>()->setQuiet(1), 0u);
    }
  };
  const std::vector<Clock::time_point> pushed = PushAtPace(ReadFile(clip), 1.0);
  const std::vector<Seen> seen = WaitForFrames(pushed.size() - 1);
  ASSERT_GE(seen.size(), pushed.size() - 1);
  ASSERT_GT(delays_.size(), 140u);
  // Held by sound's need while it was on, going down by small steps after.
  EXPECT_GT(delays_[70], 200);
  EXPECT_LT(delays_.back(), delays_[80] - 150);
  // Each picture once, in order; sound on holds the picture once (by its
  // need), sound off lets the delay go by small steps (a few ms per picture,
  // beside the machine's own jitter): no burst of pictures.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].timestamp - seen[i - 1].timestamp, kFrameMs) << "frame " << i;
    const auto interval = seen[i].at - seen[i - 1].at;
    EXPECT_LT(interval, milliseconds(600)) << "frame " << i;
    if (i > 82) {
      EXPECT_GT(interval, milliseconds(kFrameMs / 2)) << "frame " << i;
    }
  }
  for (std::size_t i = 1; i < positions_.size(); ++i) {
    EXPECT_GE(positions_[i], positions_[i - 1]) << "position steps back at sample " << i;
  }
}

}  // namespace
}  // namespace reftest
