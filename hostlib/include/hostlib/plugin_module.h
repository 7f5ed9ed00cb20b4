// The plug-in module as a host framework loads it: opened by path, its ten
// C exports resolved by name. Nothing of the plug-in's own code is known
// here, only the host headers. One thread at a time.
#ifndef QV_HOSTLIB_PLUGIN_MODULE_H
#define QV_HOSTLIB_PLUGIN_MODULE_H

#include <string>

#include "host/qv_plugin_exports.h"

namespace qvhost {

// The module's ten exports; null while no module is open.
struct PluginExports {
  QvCreateSourceFilterFn createSourceFilter = nullptr;
  QvCreateSplitterFilterFn createSplitterFilter = nullptr;
  QvCreateDecoderFilterFn createDecoderFilter = nullptr;
  QvCreateRenderFilterFn createRenderFilter = nullptr;
  QvDeleteFilterFn deleteSourceFilter = nullptr;
  QvDeleteFilterFn deleteSplitterFilter = nullptr;
  QvDeleteFilterFn deleteDecoderFilter = nullptr;
  QvDeleteFilterFn deleteRenderFilter = nullptr;
  QvGetMediaOperateInstanceFn getMediaOperateInstance = nullptr;
  QvSetAllWaveAudioFn setAllWaveAudio = nullptr;
};

// Owns one load of the module. Every port made through the exports must be
// deleted before close() or the destructor unloads it.
class PluginModule : public PluginExports {
 public:
  PluginModule() = default;
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  // Loads `path` (closing a module held before) and resolves the ten
  // exports. False with `error` set when the file does not load or an
  // export is missing; the module is then not kept open.
  bool open(const std::string& path, std::string& error);
  // Unloads the module. True when it is no longer mapped afterwards (a
  // module that stays mapped still runs code of its own, or was pinned).
  bool close();
  bool isOpen() const { return m_handle != nullptr; }
  // Any other symbol of the open module, or null.
  void* symbol(const char* name) const;

 private:
  std::string m_path;
  void* m_handle = nullptr;
};

}  // namespace qvhost

#endif  // QV_HOSTLIB_PLUGIN_MODULE_H
