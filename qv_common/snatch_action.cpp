// CDirectCatchSnatchAction: numbers the pictures of a series and refuses a
// picture that would land on a full file system.
#include <atomic>
#include <cerrno>
#include <string>

#include "host/qv_common.h"
#include "host/qv_common_testing.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/statvfs.h>
#endif

namespace {

std::atomic<unsigned long long> g_minFreeBytes{1024ULL * 1024ULL};

bool isSep(char c) { return c == '/' || c == '\\'; }

std::string directoryOf(const std::string& path) {
  std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return ".";
  if (sep == 0) return path.substr(0, 1);
  return path.substr(0, sep);
}

// Drops the last component; false when nothing is left to drop.
bool parentOf(std::string& dir) {
  while (!dir.empty() && isSep(dir.back())) dir.pop_back();
  std::size_t sep = dir.find_last_of("/\\");
  if (sep == std::string::npos) {
    if (dir.empty() || dir == ".") return false;
    dir = ".";
    return true;
  }
  dir = sep == 0 ? dir.substr(0, 1) : dir.substr(0, sep);
  return true;
}

// Free bytes on the file system that holds `dir`, or of its nearest
// existing parent when it is still to be created. False when unknown.
bool freeBytesAt(std::string dir, unsigned long long* bytes) {
  for (;;) {
#if defined(_WIN32)
    for (char& c : dir) {
      if (c == '/') c = '\\';
    }
    ULARGE_INTEGER avail;
    if (GetDiskFreeSpaceExA(dir.c_str(), &avail, nullptr, nullptr)) {
      *bytes = avail.QuadPart;
      return true;
    }
    DWORD err = GetLastError();
    if (err != ERROR_PATH_NOT_FOUND && err != ERROR_FILE_NOT_FOUND && err != ERROR_INVALID_NAME &&
        err != ERROR_DIRECTORY) {
      return false;
    }
#else
    for (char& c : dir) {
      if (c == '\\') c = '/';
    }
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) == 0) {
      *bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) return false;
#endif
    if (!parentOf(dir)) return false;
  }
}

}  // namespace

void qvSetSnatchMinFreeBytes(unsigned long long bytes) { g_minFreeBytes.store(bytes); }

namespace {
std::atomic<unsigned long> g_initResult{0};
}

void qvSetSnatchActionInitResult(unsigned long code) { g_initResult.store(code); }

CDirectCatchSnatchAction::CDirectCatchSnatchAction(unsigned long channel, const std::string& path,
                                                   tagPictureFormat format,
                                                   QvSnatchCallback callback)
    : m_channel(channel), m_path(path), m_format(format), m_callback(callback) {}

unsigned long CDirectCatchSnatchAction::init() {
  if (unsigned long forced = g_initResult.load()) return forced;
  if (m_callback == nullptr) return 2;
  m_taken = 0;
  m_ready = true;
  return 0;
}

unsigned long CDirectCatchSnatchAction::action() {
  if (!m_ready) return QV_SNATCH_IGNORE;
  const std::string path = nextPath();

  unsigned long long freeBytes = 0;
  if (freeBytesAt(directoryOf(path), &freeBytes) && freeBytes < g_minFreeBytes.load()) {
    return QV_SNATCH_NO_CAPACITY;
  }

  // Only a picture taken uses up its number: a retry writes the same file.
  const unsigned long code = m_callback(m_channel, m_format, path);
  if (code == 0) ++m_taken;
  if (code == QV_PICTURE_NOT_TAKEN) return QV_SNATCH_RETRY;  // no picture now
  return code;
}

void CDirectCatchSnatchAction::release() const { m_ready = false; }

unsigned long CDirectCatchSnatchAction::getChannelID() const { return m_channel; }

std::string CDirectCatchSnatchAction::nextPath() const {
  if (m_taken == 0) return m_path;
  const std::string suffix = "_" + std::to_string(m_taken + 1);
  std::size_t nameStart = m_path.find_last_of("/\\");
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  std::size_t dot = m_path.rfind('.');
  // A dot that opens the file name (".jpg") does not start an extension.
  if (dot == std::string::npos || dot <= nameStart) return m_path + suffix;
  return m_path.substr(0, dot) + suffix + m_path.substr(dot);
}
