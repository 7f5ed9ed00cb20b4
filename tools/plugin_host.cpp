/*
 * Finds the plug-in module and the ThirdPart tree by probing the disk, preferring places near the
 * program to the build tree.
 */
#include "plugin_host.h"

#include "run_support.h"
#include "system.h"

namespace qvplay {

std::string defaultModulePath() {
  const std::string dir = programDirectory();
  // Beside the program, then the installed layout, then the build tree.
  const std::string candidates[] = {
      dir + "/" QVPLAY_MODULE_FILE,
      dir + "/" QVPLAY_INSTALL_MODULE_REL,
      QVPLAY_BUILD_MODULE,
  };
  for (const std::string& c : candidates) {
    if (isFile(c)) return c;
  }
  // With no candidate on disk the installed path is returned all the same, so the result is never
  // empty.
  return candidates[1];
}

std::string defaultBasePath() {
  const std::string installed = programDirectory() + "/" QVPLAY_INSTALL_BASE_REL;
  // ThirdPart is appended directly, so the path must already end in a separator.
  if (isDirectory(installed + "ThirdPart")) return installed;
  return QVPLAY_BUILD_BASE;
}

std::string defaultTag(const std::string& basePath) {
  if (isDirectory(basePath + "ThirdPart/orva/" QVPLAY_INSTALL_TAG)) return QVPLAY_INSTALL_TAG;
  return "reference";
}

}  // namespace qvplay
