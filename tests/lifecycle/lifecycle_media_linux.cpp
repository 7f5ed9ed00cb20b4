// The reference library's media on Linux: the reliability suites' clips.
#include "lifecycle_media.h"
#include "reliability_support.h"

namespace lifecycle {

CTempletFilterInfo referenceTemplet() { return qvrel::referenceTemplet(); }
std::string referenceClipMp4() { return qvrel::mediaPath(qvrel::Media::kMp4); }
std::vector<unsigned char> referenceClipTs() {
  return qvrel::readFile(qvrel::mediaPath(qvrel::Media::kTs));
}
void pinMediaLibraries() { qvrel::pinMediaLibraries(); }

}  // namespace lifecycle
