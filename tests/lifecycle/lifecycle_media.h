// What the lifecycle host needs of the reference library, on each platform
// in a file of its own: the templet of its tag, the test clips, and keeping
// the media libraries loaded where a leak checker would otherwise blame
// their one-time allocations on an unloaded module.
#ifndef LIFECYCLE_MEDIA_H
#define LIFECYCLE_MEDIA_H

#include <string>
#include <vector>

#include "host/qv_host_types.h"

namespace lifecycle {

CTempletFilterInfo referenceTemplet();
std::string referenceClipMp4();
std::vector<unsigned char> referenceClipTs();
void pinMediaLibraries();

}  // namespace lifecycle

#endif  // LIFECYCLE_MEDIA_H
