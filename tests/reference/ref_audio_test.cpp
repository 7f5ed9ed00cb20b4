// Sound through the reference library with SDL's disk driver: the samples
// the device would play land in a file, which the tests measure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "reference_tests_common.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

struct Sound {
  std::vector<std::int16_t> samples;  // interleaved stereo, 48 kHz
  // RMS of the non-zero samples (0 when all silent). Silence the device
  // fills in while a slow machine's decoder falls behind does not count, so
  // runs compare by level alone.
  double Rms() const {
    double sum = 0;
    std::size_t n = 0;
    for (const std::int16_t s : samples) {
      if (s == 0) continue;
      sum += double(s) * s;
      ++n;
    }
    return n == 0 ? 0.0 : std::sqrt(sum / double(n));
  }
  // Silent samples after the last sound, in milliseconds.
  double SilentTailMs() const {
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i] != 0) {
        last = i;
        any = true;
      }
    }
    const std::size_t tail = any ? samples.size() - last - 1 : samples.size();
    return tail / 2.0 / 48.0;
  }
};

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "disk", 1); }

  // Plays the clip for `on` with the sound on (if `sound`), then for `off`
  // with it off again, and returns what reached the device.
  Sound Play(std::int32_t volume, bool sound, milliseconds on, milliseconds off = milliseconds(0)) {
    const std::string path = dir_.File("sound" + std::to_string(++runs_) + ".raw");
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    EXPECT_TRUE(L().ORVA_FILTER_Init());
    const std::int32_t port = L().ORVA_FILTER_GetPort();
    EXPECT_TRUE(L().ORVA_FILTER_OpenFile(port, ClipPath(Clip::kMp4).c_str()));
    EXPECT_TRUE(L().ORVA_FILTER_SetVolume(port, volume));
    EXPECT_TRUE(L().ORVA_FILTER_Play(port, 0));
    if (sound) {
      EXPECT_TRUE(L().ORVA_FILTER_PlaySound(port));
    }
    std::this_thread::sleep_for(on);
    if (off.count() > 0) {
      EXPECT_TRUE(L().ORVA_FILTER_StopSound(port));
      std::this_thread::sleep_for(off);
    }
    EXPECT_TRUE(L().ORVA_FILTER_FreePort(port));
    EXPECT_TRUE(L().ORVA_FILTER_Cleanup());  // closes the device: the file is complete
    Sound result;
    const std::vector<std::uint8_t> bytes = ReadFile(path);
    result.samples.resize(bytes.size() / 2);
    if (!result.samples.empty()) {
      std::memcpy(result.samples.data(), bytes.data(), result.samples.size() * 2);
    }
    return result;
  }

  TempDir dir_;
  int runs_ = 0;
};

TEST_F(AudioTest, SoundOnPlaysTheToneAndTheVolumeScalesIt) {
  const double full = Play(100, true, milliseconds(800)).Rms();
  // The clip's sine has an amplitude of 1/8 of full scale.
  ASSERT_GT(full, 2000.0);
  ASSERT_LT(full, 4000.0);
  struct Case {
    std::int32_t volume;
    double ratio;  // of the RMS at volume 100
  } const cases[] = {{50, 0.5}, {250, 1.0}, {-5, 0.0}};
  for (const Case& c : cases) {
    const double rms = Play(c.volume, true, milliseconds(800)).Rms();
    EXPECT_NEAR(rms / full, c.ratio, 0.05) << "volume " << c.volume;
  }
}

TEST_F(AudioTest, StopSoundLeavesSilence) {
  const Sound sound = Play(100, true, milliseconds(700), milliseconds(600));
  EXPECT_GT(sound.Rms(), 2000.0);
  // The device went on running after StopSound: with nothing but zeros.
  EXPECT_GT(sound.SilentTailMs(), 300.0);
}

TEST_F(AudioTest, SoundIsOffUntilPlaySound) {
  const Sound sound = Play(100, false, milliseconds(400));
  EXPECT_EQ(sound.Rms(), 0.0);
}

// Without video the audio is the clock: the position follows it at its pace
// while the sound is off, and sound switched on later goes on from there.
TEST_F(AudioTest, MediaWithoutVideoKeepsTimeHeardOrNot) {
  const std::string clip = MakeClip(
      "tone_only.ts", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -c:a mp2 -f mpegts");
  setenv("SDL_DISKAUDIOFILE", dir_.File("tone.raw").c_str(), 1);
  ASSERT_TRUE(L().ORVA_FILTER_Init());
  const std::int32_t port = L().ORVA_FILTER_GetPort();
  ASSERT_TRUE(L().ORVA_FILTER_OpenFile(port, clip.c_str()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(L().ORVA_FILTER_Play(port, 0));
  // Never ahead of the time since Play by more than a generous margin.
  auto within_pace = [&] {
    const auto elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    return L().ORVA_FILTER_GetPlayTime(port) <= elapsed.count() + 500;
  };
  EXPECT_TRUE(WaitFor([&] { return L().ORVA_FILTER_GetPlayTime(port) > 300; }));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(within_pace());
  EXPECT_TRUE(L().ORVA_FILTER_PlaySound(port));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(within_pace());
  EXPECT_TRUE(WaitFor([&] { return L().ORVA_FILTER_GetPlayTime(port) >= 3800; }));
  EXPECT_TRUE(L().ORVA_FILTER_FreePort(port));
  EXPECT_TRUE(L().ORVA_FILTER_Cleanup());
}

}  // namespace
}  // namespace reftest
