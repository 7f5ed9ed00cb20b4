// Snapshots of a real clip through the module: single pictures into a
// directory the plug-in makes, and a timed series that reports its end to
// the host.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugin_ref_support.h"

namespace reftest {
namespace {

std::string Codec(const std::string& path) {
  std::string out;
  EXPECT_EQ(
      Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'", &out), 0)
      << path;
  return out.substr(0, out.find('\n'));
}

class PluginSnapshotTest : public PluginRefTest {};

TEST_F(PluginSnapshotTest, SinglePicturesGoIntoADirectoryThePlugInMakes) {
  struct Case {
    tagPictureFormat format;
    const char* path;  // under the test's directory; no part of it exists yet
    const char* codec;
    double tolerance;  // largest cell difference against an independent decode
  } const cases[] = {
      {QV_PICTURE_JPEG, "new/pictures/shot.jpg", "mjpeg", 12.0},
      {QV_PICTURE_BMP, "other/shot.bmp", "bmp", 4.0},
  };
  ASSERT_NO_FATAL_FAILURE(StartFile(ClipPath(Clip::kMp4), 0));
  ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(2), 0u);  // hold one frame
  const long shown = HostFrames::LastTimestamp();
  const Rgb expected = ReferenceFrame(ClipPath(Clip::kMp4), static_cast<int>(shown));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = dir_.File(c.path);
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
    ASSERT_EQ(I<CISnatchPicture>()->snatchOnce(path, c.format), 0u) << qvtest::join(log.messages());
    EXPECT_EQ(Codec(path), c.codec);
    int width = 0, height = 0;
    ASSERT_TRUE(ProbeSize(path, &width, &height));
    EXPECT_EQ(width, kClipWidth);
    EXPECT_EQ(height, kClipHeight);
    EXPECT_LT(MaxCellDifference(DecodePicture(path), expected, 64, 36), c.tolerance)
        << "frame at " << shown << " ms";
  }
}

TEST_F(PluginSnapshotTest, ASeriesWritesNumberedPicturesAndReportsItsEnd) {
  ASSERT_EQ(I<CISetSplitterInfo>()->setSplitterRunInfoCB(&HostRunInfo::Callback), 0u);
  ASSERT_NO_FATAL_FAILURE(StartFile(ClipPath(Clip::kMp4), 0));
  const std::string dir = dir_.File("series");
  ASSERT_EQ(I<CISnatchPicture>()->startSnatchSeries(dir + "/p.jpg", QV_PICTURE_JPEG, 40, 5), 0u);
  ASSERT_TRUE(WaitFor([] { return !HostRunInfo::All().empty(); })) << qvtest::join(log.messages());
  I<CISnatchPicture>()->stopSnatchSeries();
  // Five pictures taken, nothing else to tell.
  const std::vector<RunInfo> notes = HostRunInfo::All();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].channel, kHostPort);
  EXPECT_EQ(notes[0].code, 20u);
  EXPECT_EQ(notes[0].value, 0u);

  for (const char* name : {"p.jpg", "p_2.jpg", "p_3.jpg", "p_4.jpg", "p_5.jpg"}) {
    const std::string path = dir + "/" + name;
    SCOPED_TRACE(path);
    EXPECT_EQ(Codec(path), "mjpeg");
    int width = 0, height = 0;
    ASSERT_TRUE(ProbeSize(path, &width, &height));
    EXPECT_EQ(width, kClipWidth);
    EXPECT_EQ(height, kClipHeight);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/p_6.jpg"));
}

}  // namespace
}  // namespace reftest
