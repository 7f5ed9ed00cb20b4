// The reference library's media on Windows: the clips tests/windows/
// make_media.sh made with the native ffmpeg, in QV_WIN_MEDIA_DIR. Nothing
// needs pinning: no leak checker runs under Wine.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lifecycle_media.h"
#include "qv_test_support.h"

namespace lifecycle {

namespace {

std::string mediaDir() {
  const char* dir = std::getenv("QV_WIN_MEDIA_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("QV_WIN_MEDIA_DIR is not set");
  return dir;
}

}  // namespace

CTempletFilterInfo referenceTemplet() { return qvtest::templet("reference", "orva_reference.dll"); }
std::string referenceClipMp4() { return mediaDir() + "/clip.mp4"; }
std::vector<unsigned char> referenceClipTs() {
  std::ifstream in(mediaDir() + "/clip.ts", std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (data.empty()) throw std::runtime_error("no clip.ts in QV_WIN_MEDIA_DIR");
  return data;
}
void pinMediaLibraries() {}

}  // namespace lifecycle
