/*
 * Wraps the dlopen family; a handle from loadModule serves findSymbol until unloadModule gives it
 * back.
 */
#include <dlfcn.h>

#include "module_loader.h"

namespace qvhost {

void* loadModule(const std::string& path, std::string& why) {
  // Clears any older error, so the text read after a failed dlopen belongs to this call.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    why = text != nullptr ? text : "unknown error";
  }
  return handle;
}

void* findSymbol(void* module, const char* name) { return dlsym(module, name); }

void unloadModule(void* module) { dlclose(module); }

bool stillLoaded(const std::string& path) {
  // RTLD_NOLOAD loads nothing, but a hit adds a reference that dlclose must return.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace qvhost
