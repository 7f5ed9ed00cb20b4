// The system-utility library. Everything platform-specific of the plug-in
// lives here; callers see one surface on Linux and Windows.
#include "orva_sys.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <vector>
#endif

namespace {

std::atomic<ORVA_SleepHook> g_sleepHook{nullptr};

// Loader text of the last failure on this thread. A fixed buffer: no
// destructor runs at thread exit, and the pointer handed out stays valid.
thread_local char t_dlerror[1024];

void setDlError(const char* text) {
  if (text == nullptr) text = "";
  std::snprintf(t_dlerror, sizeof t_dlerror, "%s", text);
}

#if !defined(_WIN32)
thread_local long t_lastErr = 0;

std::string toSlashes(const char* path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Reads `size` bytes at `offset`, all or nothing.
bool readAt(int fd, std::uint64_t fileSize, std::uint64_t offset, void* out, std::size_t size) {
  if (offset > fileSize || size > fileSize - offset) return false;
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// DT_NEEDED names of one ELF file of class Ehdr/Phdr/Dyn. The file comes
// from outside: every offset and count is checked against the file size,
// and a malformed file simply yields no names.
template <typename Ehdr, typename Phdr, typename Dyn>
std::vector<std::string> neededOf(int fd, std::uint64_t fileSize) {
  std::vector<std::string> names;
  Ehdr eh;
  if (!readAt(fd, fileSize, 0, &eh, sizeof eh)) return names;
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum >= PN_XNUM) return names;

  std::vector<Phdr> ph(eh.e_phnum);
  if (!readAt(fd, fileSize, eh.e_phoff, ph.data(), ph.size() * sizeof(Phdr))) return names;

  const Phdr* dynamic = nullptr;
  for (const Phdr& p : ph) {
    if (p.p_type == PT_DYNAMIC) {
      dynamic = &p;
      break;
    }
  }
  if (dynamic == nullptr) return names;

  std::uint64_t dynCount = dynamic->p_filesz / sizeof(Dyn);
  if (dynamic->p_offset > fileSize || dynCount > (fileSize - dynamic->p_offset) / sizeof(Dyn)) {
    return names;
  }
  // Real libraries have a few dozen entries; do not trust a huge count.
  dynCount = std::min<std::uint64_t>(dynCount, 4096);
  std::vector<Dyn> dyn(static_cast<std::size_t>(dynCount));
  if (!readAt(fd, fileSize, dynamic->p_offset, dyn.data(), dyn.size() * sizeof(Dyn))) {
    return names;
  }

  std::uint64_t strtabAddr = 0, strsz = 0;
  bool haveStrtab = false;
  std::vector<std::uint64_t> needed;
  for (const Dyn& d : dyn) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_STRTAB) {
      strtabAddr = d.d_un.d_ptr;
      haveStrtab = true;
    } else if (d.d_tag == DT_STRSZ) {
      strsz = d.d_un.d_val;
    } else if (d.d_tag == DT_NEEDED) {
      needed.push_back(d.d_un.d_val);
    }
  }
  if (!haveStrtab || needed.empty()) return names;

  // DT_STRTAB is a virtual address: find the loaded segment holding it.
  bool mapped = false;
  std::uint64_t strtabOff = 0;
  for (const Phdr& p : ph) {
    if (p.p_type != PT_LOAD) continue;
    if (strtabAddr >= p.p_vaddr && strtabAddr - p.p_vaddr < p.p_filesz) {
      strtabOff = p.p_offset + (strtabAddr - p.p_vaddr);
      mapped = true;
      break;
    }
  }
  if (!mapped || strtabOff >= fileSize) return names;
  std::uint64_t strEnd = fileSize;
  if (strsz != 0 && strsz < fileSize - strtabOff) strEnd = strtabOff + strsz;

  for (std::uint64_t off : needed) {
    if (off >= strEnd - strtabOff) continue;
    std::uint64_t pos = strtabOff + off;
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(strEnd - pos, PATH_MAX));
    std::string name(len, '\0');
    if (!readAt(fd, fileSize, pos, &name[0], len)) continue;
    std::size_t nul = name.find('\0');
    if (nul == std::string::npos) continue;  // unterminated within bounds
    name.resize(nul);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> readNeeded(const std::string& path) {
  std::vector<std::string> names;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT];
    if (readAt(fd, size, 0, ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
      const int hostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
      bool hostOrder = ident[EI_DATA] == hostData;
      if (hostOrder && ident[EI_CLASS] == ELFCLASS64) {
        names = neededOf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, size);
      } else if (hostOrder && ident[EI_CLASS] == ELFCLASS32) {
        names = neededOf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, size);
      }
    }
  }
  close(fd);
  return names;
}

std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens, deepest first, the dependencies of `path` that lie in its own
// directory, so that the loader finds them already loaded by SONAME.
// Failures here are not reported: the final dlopen names what is missing.
void preloadBeside(const std::string& path, std::set<std::string>& visited,
                   std::vector<void*>& handles, int depth) {
  if (depth > 16) return;
  const std::string dir = dirOf(path);
  for (const std::string& name : readNeeded(path)) {
    if (name.find('/') != std::string::npos) continue;
    std::string dep = dir + "/" + name;
    if (!visited.insert(dep).second) continue;
    struct stat st;
    if (stat(dep.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    preloadBeside(dep, visited, handles, depth + 1);
    if (void* h = dlopen(dep.c_str(), RTLD_NOW | RTLD_LOCAL)) handles.push_back(h);
  }
}
#endif  // !_WIN32

}  // namespace

extern "C" {

int ORVA_snprintf(char* buf, std::size_t size, const char* format, ...) {
  if (buf == nullptr || size == 0) return -1;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, size, format, ap);
  va_end(ap);
  buf[size - 1] = '\0';
  if (n < 0) buf[0] = '\0';
  return n;
}

long ORVA_atol(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Accumulate negatively: the range of long is wider on that side.
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (value < (LONG_MIN + digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == LONG_MIN ? LONG_MAX : -value;
}

void ORVA_memzero(void* p, std::size_t size) {
  if (p != nullptr && size != 0) std::memset(p, 0, size);
}

void ORVA_setSleepHook(ORVA_SleepHook hook) { g_sleepHook.store(hook); }

void ORVA_msleep(unsigned int ms) {
  if (ORVA_SleepHook hook = g_sleepHook.load()) {
    hook(ms);
    return;
  }
#if defined(_WIN32)
  Sleep(ms);
#else
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
#endif
}

const char* ORVA_dlerror() { return t_dlerror; }

#if defined(_WIN32)

namespace {
// Keeps the system's text for `code` and leaves `code` as the last error.
void recordWinError(DWORD code) {
  char text[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
    text[--n] = '\0';
  }
  if (n == 0)
    std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(code));
  setDlError(text);
  SetLastError(code);
}
}  // namespace

ORVA_MODULE ORVA_dlopen(const char* path) {
  if (path == nullptr) {
    recordWinError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string native(path);
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  HMODULE module = LoadLibraryExA(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) recordWinError(GetLastError());
  return reinterpret_cast<ORVA_MODULE>(module);
}

void* ORVA_dlsym(ORVA_MODULE module, const char* name) {
  FARPROC proc = GetProcAddress(static_cast<HMODULE>(module), name);
  if (proc == nullptr) recordWinError(GetLastError());
  return reinterpret_cast<void*>(proc);
}

int ORVA_dlclose(ORVA_MODULE module) {
  if (FreeLibrary(static_cast<HMODULE>(module))) return 0;
  recordWinError(GetLastError());
  return -1;
}

long ORVA_getlasterr() { return static_cast<long>(GetLastError()); }

#else  // !_WIN32

ORVA_MODULE ORVA_dlopen(const char* path) {
  if (path == nullptr || *path == '\0') {
    t_lastErr = ENOENT;
    setDlError("empty library path");
    return nullptr;
  }
  const std::string file = toSlashes(path);

  std::set<std::string> visited{file};
  std::vector<void*> preloaded;
  preloadBeside(file, visited, preloaded, 0);

  dlerror();
  errno = 0;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  int err = errno;
  if (handle == nullptr) {
    setDlError(dlerror());
    // dlopen does not promise errno; the file's own state is the best code.
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
      t_lastErr = errno != 0 ? errno : ENOENT;
    } else {
      t_lastErr = err != 0 ? err : ENOEXEC;
    }
  }
  // The library holds its own references to what it needs.
  for (void* h : preloaded) dlclose(h);
  return handle;
}

void* ORVA_dlsym(ORVA_MODULE module, const char* name) {
  if (module == nullptr || name == nullptr) {
    t_lastErr = EINVAL;
    setDlError("invalid module or name");
    return nullptr;
  }
  dlerror();
  void* sym = dlsym(module, name);
  if (sym == nullptr) {
    const char* text = dlerror();
    t_lastErr = ENOENT;
    setDlError(text != nullptr ? text : "symbol is null");
  }
  return sym;
}

int ORVA_dlclose(ORVA_MODULE module) {
  if (module == nullptr) {
    t_lastErr = EINVAL;
    setDlError("invalid module");
    return -1;
  }
  if (dlclose(module) == 0) return 0;
  t_lastErr = EINVAL;
  setDlError(dlerror());
  return -1;
}

long ORVA_getlasterr() { return t_lastErr; }

#endif  // _WIN32

}  // extern "C"
