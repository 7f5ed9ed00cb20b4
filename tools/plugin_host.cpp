#include "plugin_host.h"

#include <unistd.h>

#include <climits>

#include "run_support.h"

namespace qvplay {

std::string programDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string path(buf);
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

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
  return candidates[1];
}

std::string defaultBasePath() {
  const std::string installed = programDirectory() + "/" QVPLAY_INSTALL_BASE_REL;
  if (isDirectory(installed + "ThirdPart")) return installed;
  return QVPLAY_BUILD_BASE;
}

}  // namespace qvplay
