/*
 * Binds a plug-in's ten exports by name to the function pointers inherited from PluginExports, all
 * or none. Opening first closes the module held before, then loads the new one and resolves each
 * name. The handle is stored only once all names are found, so a non-null m_handle means that
 * every pointer is set. Closing clears the pointers before it unloads the code they point into.
 */
#include "hostlib/plugin_module.h"

#include "module_loader.h"

namespace qvhost {

namespace {

// Adds an absent name to the list instead of stopping, so one error message names all missing
// exports.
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
  // Runs before the load, so a failed open also leaves the former module closed.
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
    // m_handle is still null here, so close() would not undo this load; the pointers and the
    // handle are dropped by hand.
    e = PluginExports();
    unloadModule(handle);
    return false;
  }
  m_path = path;
  m_handle = handle;
  return true;
}

// True when nothing was open or the file is no longer mapped; false when something else still
// holds it, although this object has let go either way.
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
