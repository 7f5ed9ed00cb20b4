/*
 * Answers questions about paths through stat, which follows symbolic links, and edits paths as
 * plain text. The edits take both kinds of slash as separators, whatever the platform. Only
 * makeParentDirectory changes the disk, and it leaves the creating to CQVSystem.
 */
#include "run_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/qv_common.h"
#include "system.h"

namespace qvplay {

bool checkReadableFile(const std::string& path, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "cannot open " + path + ": not a regular file";
    return false;
  }
  // stat needs no read permission on the file itself, so that is asked for separately.
  if (::access(path.c_str(), R_OK) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileSize(const std::string& path, long long& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<long long>(st.st_size);
  return true;
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || isAbsolutePath(path)) return path;
  const std::string cwd = currentDirectory();
  if (cwd.empty()) return path;  // left for the plug-in to refuse
  std::string rest = path;
  while (rest.compare(0, 2, "./") == 0 || rest.compare(0, 2, ".\\") == 0) rest.erase(0, 2);
  if (rest.empty() || rest == ".") return cwd;
  // A root directory already ends in a separator: "/" and "a.ts" give "/a.ts", not "//a.ts".
  const char last = cwd.back();
  return last == '/' || last == '\\' ? cwd + rest : cwd + "/" + rest;
}

std::string withBeforeExtension(const std::string& path, const std::string& insert) {
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/c" with "-2" becomes "a.b/c-2", not
  // "a-2.b/c".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + insert;
  }
  return path.substr(0, dot) + insert + path.substr(dot);
}

std::string makeParentDirectory(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  // A bare name or an entry of the root has no directory to make, which counts as success.
  if (slash == std::string::npos || slash == 0) return "";
  std::string dir = path.substr(0, slash);
  unsigned long r = CQVSystem::createDir(dir.c_str());
  return r == 0 ? "" : "cannot create " + dir + ": " + std::strerror(static_cast<int>(r));
}

}  // namespace qvplay
