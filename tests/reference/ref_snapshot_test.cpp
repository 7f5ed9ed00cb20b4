// Snapshots through the reference library: BMP and JPEG files of the frame
// last shown, checked with ffprobe and against an independent decode.
#include <gtest/gtest.h>

#include "ref_port_fixture.h"
#include "reference_tests_common.h"

namespace reftest {
namespace {

// Each test gets a port opened on a file, brings it to a known picture with ShowFrameAt where one
// is needed, then calls ORVA_FILTER_Snatch. Successful snapshots are read back from the temporary
// directory and compared with a reference decode of the same clip time; refused ones are judged by
// the last error.
class SnapshotTest : public RefPortTest {
 protected:
  SnapshotTest() : RefPortTest(Open::kFile, false) {}
  // Shows the frame at `ms` and holds it.
  void ShowFrameAt(std::int32_t ms) {
    // Play has to come first, and the pause before the seek keeps playback from moving past `ms`.
    // The time must then read back exactly, since callers compare with the reference frame of that
    // same time.
    ASSERT_TRUE(L().ORVA_FILTER_Play(port_, 0));
    ASSERT_TRUE(L().ORVA_FILTER_Pause(port_));
    ASSERT_TRUE(L().ORVA_FILTER_SetPlayTime(port_, ms));
    ASSERT_EQ(L().ORVA_FILTER_GetPlayTime(port_), ms);
  }

  TempDir dir_;
};

TEST_F(SnapshotTest, PicturesAreOfTheFrameShown) {
  struct Case {
    std::int32_t type;
    const char* name;
    const char* codec;
    // JPEG is lossy, so it gets three times the allowance of BMP.
    double tolerance;  // largest cell difference against an independent decode
  } const cases[] = {
      {ORVA_REF_PICTURE_BMP, "shot.bmp", "bmp", 4.0},
      {ORVA_REF_PICTURE_JPEG, "shot.jpg", "mjpeg", 12.0},
  };
  const std::int32_t shown = 4400;
  ShowFrameAt(shown);
  const Rgb expected = ReferenceFrame(ClipPath(Clip::kMp4), shown);
  const Rgb other = ReferenceFrame(ClipPath(Clip::kMp4), 1200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    ASSERT_TRUE(L().ORVA_FILTER_Snatch(port_, path.c_str(), c.type));
    std::string codec;
    ASSERT_EQ(
        reftest::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'",
                     &codec),
        0);
    // ffprobe ends its output with a newline, so only the text before the first one is compared.
    EXPECT_EQ(codec.substr(0, codec.find('\n')), c.codec);
    int width = 0, height = 0;
    ASSERT_TRUE(ProbeSize(path, &width, &height));
    EXPECT_EQ(width, kClipWidth);
    EXPECT_EQ(height, kClipHeight);
    const Rgb picture = DecodePicture(path);
    EXPECT_LT(MaxCellDifference(picture, expected, 64, 36), c.tolerance);
    // The comparison tells frames apart: another moment of the clip differs.
    EXPECT_GT(MaxCellDifference(picture, other, 64, 36), 10 * c.tolerance);
  }
}

// Nothing is played here, so the port has no picture to save. An absent file and an empty one both
// pass the last check.
TEST_F(SnapshotTest, SnatchBeforeTheFirstFrameFails) {
  const std::string path = dir_.File("early.bmp");
  EXPECT_FALSE(L().ORVA_FILTER_Snatch(port_, path.c_str(), ORVA_REF_PICTURE_BMP));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_NO_FRAME);
  EXPECT_TRUE(ReadFile(path).empty());
}

TEST_F(SnapshotTest, BadRequestsFailWithTheirReason) {
  // With a frame already shown, a missing picture cannot be the reason for the refusals below.
  ShowFrameAt(1000);
  struct Case {
    std::string path;
    std::int32_t type;
    std::int32_t error;
  } const cases[] = {
      {dir_.File("x.bmp"), 2, ORVA_REF_ERR_BAD_ARGUMENT},
      {dir_.File("x.bmp"), -1, ORVA_REF_ERR_BAD_ARGUMENT},
      {"/nonexistent/dir/x.bmp", ORVA_REF_PICTURE_BMP, ORVA_REF_ERR_WRITE_FAILED},
      {"/nonexistent/dir/x.jpg", ORVA_REF_PICTURE_JPEG, ORVA_REF_ERR_WRITE_FAILED},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(L().ORVA_FILTER_Snatch(port_, c.path.c_str(), c.type)) << c.path;
    EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), c.error) << c.path;
  }
  // The null path is tried apart from the table, whose std::string paths cannot hold null.
  EXPECT_FALSE(L().ORVA_FILTER_Snatch(port_, nullptr, ORVA_REF_PICTURE_BMP));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_BAD_ARGUMENT);
}

TEST_F(SnapshotTest, TheLastFrameStaysAvailableAfterStop) {
  ShowFrameAt(2000);
  ASSERT_TRUE(L().ORVA_FILTER_Stop(port_));
  const std::string path = dir_.File("after_stop.bmp");
  ASSERT_TRUE(L().ORVA_FILTER_Snatch(port_, path.c_str(), ORVA_REF_PICTURE_BMP));
  EXPECT_LT(MaxCellDifference(DecodePicture(path), ReferenceFrame(ClipPath(Clip::kMp4), 2000)),
            4.0);
}

}  // namespace
}  // namespace reftest
