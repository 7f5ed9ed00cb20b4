/*
 * Loads and queries DLLs by path, with slashes turned into backslashes before each system call,
 * and reports a failed load by its system error number.
 */
#include <windows.h>

#include <cstdio>

#include "module_loader.h"

namespace qvhost {

namespace {

std::string nativePath(const std::string& path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string systemError(const char* what) {
  char text[64];
  // The longest text fits: "LoadLibraryExA" (14) plus the fixed words (22) plus at most 10 digits
  // is 46 characters and the terminator.
  std::snprintf(text, sizeof text, "%s failed, system error %lu", what,
                static_cast<unsigned long>(GetLastError()));
  return text;
}

}  // namespace

void* loadModule(const std::string& path, std::string& why) {
  HMODULE module = LoadLibraryExA(nativePath(path).c_str(), nullptr, 0);
  if (module == nullptr) why = systemError("LoadLibraryExA");
  return reinterpret_cast<void*>(module);
}

void* findSymbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void unloadModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

bool stillLoaded(const std::string& path) {
  HMODULE module = nullptr;
  // With flags 0 a found module gains a reference; without the FreeLibrary below, this query would
  // itself keep the module mapped.
  if (GetModuleHandleExA(0, nativePath(path).c_str(), &module) == 0) return false;
  FreeLibrary(module);
  return true;
}

}  // namespace qvhost
