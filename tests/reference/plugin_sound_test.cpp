// Sound of a real clip through the module, with SDL's disk driver: the
// samples the device would play land in a file, which the test measures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "plugin_ref_support.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

constexpr double kSamplesPerMs = 48.0 * 2;  // 48 kHz, interleaved stereo

struct Sound {
  std::vector<std::int16_t> samples;
  std::size_t first = 0, last = 0;  // first and last non-zero sample
  bool any = false;

  explicit Sound(const std::vector<std::uint8_t>& bytes) {
    samples.resize(bytes.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i] == 0) continue;
      if (!any) first = i;
      last = i;
      any = true;
    }
  }
  double LeadingSilenceMs() const { return (any ? first : samples.size()) / kSamplesPerMs; }
  double TrailingSilenceMs() const {
    return (any ? samples.size() - last - 1 : samples.size()) / kSamplesPerMs;
  }
  // RMS between the first and the last non-zero sample.
  double Rms() const {
    if (!any) return 0.0;
    double sum = 0;
    for (std::size_t i = first; i <= last; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(last - first + 1));
  }
};

class PluginSoundTest : public PluginRefTest {
 protected:
  void SetUp() override {
    device_ = std::make_unique<DiskSoundDevice>(dir_.File("sound.raw"));
    PluginRefTest::SetUp();
  }
  void TearDown() override {
    PluginRefTest::TearDown();
    device_.reset();
  }

  std::unique_ptr<DiskSoundDevice> device_;
};

TEST_F(PluginSoundTest, SoundFollowsSetQuietAtTheVolumeSetForAllPorts) {
  ASSERT_NO_FATAL_FAILURE(StartFile(ClipPath(Clip::kMp4), 0));
  // No volume was set before the start: the port began muted.
  ASSERT_EQ(I<CISetDecoderInfo>()->setQuiet(0), 0u);
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(module->setAllWaveAudio(50), 0u);
  std::this_thread::sleep_for(milliseconds(800));
  ASSERT_EQ(I<CISetDecoderInfo>()->setQuiet(1), 0u);
  std::this_thread::sleep_for(milliseconds(600));
  Unload();  // the library's cleanup closes the device: the file is complete

  const Sound sound(ReadFile(dir_.File("sound.raw")));
  ASSERT_TRUE(sound.any) << sound.samples.size() << " samples, all silent";
  EXPECT_GT(sound.LeadingSilenceMs(), 100.0);
  // At full volume the clip's tone (1/8 of full scale, spread over two
  // channels) has an RMS of about 2050; volume 50 halves it.
  EXPECT_GT(sound.Rms(), 900.0);
  EXPECT_LT(sound.Rms(), 1150.0);
  // The device went on running after setQuiet(1): with nothing but zeros.
  EXPECT_GT(sound.TrailingSilenceMs(), 300.0);
}

}  // namespace
}  // namespace reftest
