/*
 * Holds one port's four filter roles, its media object and the further interfaces reached from
 * those roles. Creation calls the module's exports and either fills every pointer or releases what
 * it made. Release deletes the roles through the same module and then forgets all pointers. Since
 * PluginModule::close() nulls those exports, a port must be released, or abandoned, before its
 * module closes.
 */
#include "hostlib/plugin_port.h"

namespace qvhost {

PluginPort::~PluginPort() { release(); }

bool PluginPort::create(PluginModule& module, std::uint32_t port, const std::string& filterName,
                        std::string& error) {
  release();
  // Set before the first creation, because release() does nothing without a module: if only the
  // decoder comes back null, the other three roles are still deleted.
  m_module = &module;
  m_port = port;
  source = module.createSourceFilter(port, filterName);
  splitter = module.createSplitterFilter(port, filterName);
  decoder = module.createDecoderFilter(port, filterName);
  render = module.createRenderFilter(port, filterName);
  media = module.getMediaOperateInstance(port);
  if (source == nullptr || splitter == nullptr || decoder == nullptr || render == nullptr ||
      media == nullptr) {
    error = "the plug-in did not create the filters of port " + std::to_string(port);
    release();
    return false;
  }
  // The other interfaces are reached from the role each belongs to.
  templet = dynamic_cast<CISetTempletFilterInfo*>(source);
  // Each cast crosses to another interface of the same object and gives null if it is not offered.
  // The results own nothing and are valid only as long as their role.
  localRecord = dynamic_cast<CILocalRecord*>(source);
  sourceOutput = dynamic_cast<CISourceMediaOutput*>(source);
  setSplitterInfo = dynamic_cast<CISetSplitterInfo*>(splitter);
  getSplitterInfo = dynamic_cast<CIGetSplitterInfo*>(splitter);
  decoderInfo = dynamic_cast<CISetDecoderInfo*>(decoder);
  decodeOutput = dynamic_cast<CIDecodeDataOutput*>(decoder);
  snatch = dynamic_cast<CISnatchPicture*>(render);
  if (templet == nullptr || localRecord == nullptr || sourceOutput == nullptr ||
      setSplitterInfo == nullptr || getSplitterInfo == nullptr || decoderInfo == nullptr ||
      decodeOutput == nullptr || snatch == nullptr) {
    error =
        "the filters of port " + std::to_string(port) + " do not offer every interface a host uses";
    release();
    return false;
  }
  return true;
}

// Returns how many deletes failed, 0 to 4; roles never created are not counted. A failed delete is
// not retried, since the pointers are forgotten regardless, and a second call returns 0.
int PluginPort::release() {
  if (m_module == nullptr) return 0;
  int failed = 0;
  // Every role is deleted that was created; the last delete ends the port.
  if (source != nullptr && m_module->deleteSourceFilter(m_port) != 0) ++failed;
  if (splitter != nullptr && m_module->deleteSplitterFilter(m_port) != 0) ++failed;
  if (decoder != nullptr && m_module->deleteDecoderFilter(m_port) != 0) ++failed;
  if (render != nullptr && m_module->deleteRenderFilter(m_port) != 0) ++failed;
  abandon();
  return failed;
}

// Makes no call into the plug-in. With m_module null, a later release() or the destructor does
// nothing.
void PluginPort::abandon() {
  source = nullptr;
  splitter = nullptr;
  decoder = nullptr;
  render = nullptr;
  media = nullptr;
  templet = nullptr;
  snatch = nullptr;
  localRecord = nullptr;
  sourceOutput = nullptr;
  setSplitterInfo = nullptr;
  getSplitterInfo = nullptr;
  decoderInfo = nullptr;
  decodeOutput = nullptr;
  m_module = nullptr;
}

}  // namespace qvhost
