#include "hostlib/plugin_module.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#else
#include <dlfcn.h>
#endif

namespace qvhost {

namespace {

// The plain system loader, as a host framework uses it: no search of the
// module's own directory (the plug-in's loader does that for libraries).
#if defined(_WIN32)
std::string nativePath(const std::string& path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string systemError(const char* what) {
  char text[64];
  std::snprintf(text, sizeof text, "%s failed, system error %lu", what,
                static_cast<unsigned long>(GetLastError()));
  return text;
}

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
  if (GetModuleHandleExA(0, nativePath(path).c_str(), &module) == 0) return false;
  FreeLibrary(module);
  return true;
}
#else
void* loadModule(const std::string& path, std::string& why) {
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
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}
#endif

template <class Fn>
void resolve(void* module, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(findSymbol(module, name));
  if (out != nullptr) return;
  if (!missing.empty()) missing += ", ";
  missing += name;
}

}  // namespace

PluginModule::~PluginModule() { close(); }

bool PluginModule::open(const std::string& path, std::string& error) {
  close();
  std::string why;
  void* handle = loadModule(path, why);
  if (handle == nullptr) {
    error = "cannot load the plug-in module " + path + ": " + why;
    return false;
  }
  PluginExports& e = *this;
  std::string missing;
  resolve(handle, QV_EXPORT_CREATE_SOURCE, e.createSourceFilter, missing);
  resolve(handle, QV_EXPORT_CREATE_SPLITTER, e.createSplitterFilter, missing);
  resolve(handle, QV_EXPORT_CREATE_DECODER, e.createDecoderFilter, missing);
  resolve(handle, QV_EXPORT_CREATE_RENDER, e.createRenderFilter, missing);
  resolve(handle, QV_EXPORT_DELETE_SOURCE, e.deleteSourceFilter, missing);
  resolve(handle, QV_EXPORT_DELETE_SPLITTER, e.deleteSplitterFilter, missing);
  resolve(handle, QV_EXPORT_DELETE_DECODER, e.deleteDecoderFilter, missing);
  resolve(handle, QV_EXPORT_DELETE_RENDER, e.deleteRenderFilter, missing);
  resolve(handle, QV_EXPORT_GET_MEDIA_OPERATE, e.getMediaOperateInstance, missing);
  resolve(handle, QV_EXPORT_SET_ALL_WAVE_AUDIO, e.setAllWaveAudio, missing);
  if (!missing.empty()) {
    error = "the plug-in module " + path + " does not export " + missing;
    e = PluginExports();
    unloadModule(handle);
    return false;
  }
  m_path = path;
  m_handle = handle;
  return true;
}

bool PluginModule::close() {
  if (m_handle == nullptr) return true;
  static_cast<PluginExports&>(*this) = PluginExports();
  unloadModule(m_handle);
  m_handle = nullptr;
  return !stillLoaded(m_path);
}

void* PluginModule::symbol(const char* name) const {
  return m_handle != nullptr ? findSymbol(m_handle, name) : nullptr;
}

}  // namespace qvhost
