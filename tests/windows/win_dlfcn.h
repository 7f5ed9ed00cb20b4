// The few dlfcn calls the test harness makes, on the Windows loader, so the
// same harness code opens the plug-in and the scripted library on both
// platforms. Windows only.
#ifndef WIN_DLFCN_H
#define WIN_DLFCN_H

#if !defined(_WIN32)
#error "win_dlfcn.h is for Windows builds only"
#endif

#include <windows.h>

#include <cstdio>
#include <string>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x0
#define RTLD_NOLOAD 0x4

namespace win_dlfcn {

inline char* lastError() {
  thread_local char text[64];
  return text;
}

inline void setError(const char* what) {
  std::snprintf(lastError(), 64, "%s failed, system error %lu", what,
                static_cast<unsigned long>(GetLastError()));
}

// Paths reach the loader with the system's separator.
inline std::string nativePath(const char* path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace win_dlfcn

// As dlopen, the plain search: the directory of a library is not searched
// for the libraries it imports (the plug-in's own loader does that). With
// RTLD_NOLOAD only a module already loaded is returned, with one more
// reference.
inline void* dlopen(const char* path, int flags) {
  const std::string native = win_dlfcn::nativePath(path);
  HMODULE module = nullptr;
  if ((flags & RTLD_NOLOAD) != 0) {
    if (GetModuleHandleExA(0, native.c_str(), &module) == 0) module = nullptr;
  } else {
    module = LoadLibraryExA(native.c_str(), nullptr, 0);
  }
  if (module == nullptr) win_dlfcn::setError("LoadLibraryExA");
  return reinterpret_cast<void*>(module);
}

inline void* dlsym(void* module, const char* name) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(module), name);
  if (address == nullptr) win_dlfcn::setError("GetProcAddress");
  return reinterpret_cast<void*>(address);
}

inline int dlclose(void* module) { return FreeLibrary(static_cast<HMODULE>(module)) ? 0 : -1; }

inline const char* dlerror() { return win_dlfcn::lastError(); }

#endif  // WIN_DLFCN_H
