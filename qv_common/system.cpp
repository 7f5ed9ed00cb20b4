// CQVSystem: directory creation with either path separator.
#include <cerrno>
#include <string>

#include "host/qv_common.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
const char kSep = '\\';
#else
const char kSep = '/';
#endif

// Both separators are folded into kSep so that createDir has one character to search for; a POSIX
// name containing a backslash is therefore split there too.
std::string nativeSeparators(const char* path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = kSep;
  }
  return out;
}

#if defined(_WIN32)
bool isDir(const std::string& path) {
  DWORD attr = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would also match a
  // failed query.
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// 0 when `path` is a directory afterwards.
unsigned long makeOne(const std::string& path) {
  if (CreateDirectoryA(path.c_str(), nullptr)) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
    // A drive root or an existing directory answers one of these.
    if (isDir(path)) return 0;
    if (err == ERROR_ALREADY_EXISTS) return ERROR_DIRECTORY;
  }
  return err;
}

unsigned long checkWritable(const std::string& path) { return isDir(path) ? 0 : ERROR_DIRECTORY; }

// Length of the part that is never created: "C:", "\\server\share".
std::size_t rootLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  // For "\\srv\share\dir" the result is 11, the index of the separator after the share name.
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    std::size_t server = path.find('\\', 2);
    if (server == std::string::npos) return path.size();
    std::size_t share = path.find('\\', server + 1);
    return share == std::string::npos ? path.size() : share;
  }
  return 0;
}
#else
unsigned long makeOne(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return 0;
  // errno is saved first because the stat call below may overwrite it.
  int err = errno;
  struct stat st;
  // Any mkdir failure is forgiven when the path turns out to be a directory, which covers one that
  // already existed or that another process made meanwhile.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return static_cast<unsigned long>(err);
}

unsigned long checkWritable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return static_cast<unsigned long>(errno);
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (access(path.c_str(), W_OK) != 0) return static_cast<unsigned long>(errno);
  return 0;
}

std::size_t rootLength(const std::string&) { return 0; }
#endif

}  // namespace

unsigned long CQVSystem::createDir(const char* path) {
  if (path == nullptr || *path == '\0') return ENOENT;
  const std::string full = nativeSeparators(path);

  // Each prefix that ends before a separator, then the whole path.
  for (std::size_t i = rootLength(full); i <= full.size(); ++i) {
    if (i < full.size() && full[i] != kSep) continue;
    // For "/a//b/" on POSIX, i = 0, 3 and 6 are skipped here, which leaves makeOne("/a") and
    // makeOne("/a//b").
    if (i == 0 || full[i - 1] == kSep) continue;  // root or repeated separator
    unsigned long err = makeOne(full.substr(0, i));
    // Stops at the first failing level; the directories made before it stay.
    if (err != 0) return err;
  }
  return checkWritable(full);
}
