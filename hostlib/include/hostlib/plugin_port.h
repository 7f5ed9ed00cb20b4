// One host port of the plug-in: the four filter roles of one port number
// and the other interfaces a host reaches from them, as a host framework
// holds them. Nothing of the plug-in's own code is known here.
#ifndef QV_HOSTLIB_PLUGIN_PORT_H
#define QV_HOSTLIB_PLUGIN_PORT_H

#include <cstdint>
#include <string>

#include "host/qv_filter_interfaces.h"
#include "hostlib/plugin_module.h"

namespace qvhost {

// Valid from create() until release() or abandon(); the module must stay
// open meanwhile. One thread at a time; the interfaces themselves may be
// used as the plug-in allows. Not copyable.
class PluginPort {
 public:
  PluginPort() = default;
  ~PluginPort();  // releases the roles still held
  PluginPort(const PluginPort&) = delete;
  PluginPort& operator=(const PluginPort&) = delete;

  // Creates the four roles of `port` and reaches every interface from the
  // role it belongs to. On failure releases what was created and says why.
  bool create(PluginModule& module, std::uint32_t port, const std::string& filterName,
              std::string& error);
  // The four deletes, of the roles that were created; returns how many of
  // them failed (0 when all went well, and when nothing is held).
  int release();
  // Forgets the roles without deleting them: the module that made them is
  // gone already.
  void abandon();
  bool created() const { return m_module != nullptr; }
  std::uint32_t number() const { return m_port; }

  CISourceFilter* source = nullptr;
  CISplitterFilter* splitter = nullptr;
  CIDecoderFilter* decoder = nullptr;
  CIRenderFilter* render = nullptr;
  CIMediaOperate* media = nullptr;
  CISetTempletFilterInfo* templet = nullptr;
  CISnatchPicture* snatch = nullptr;
  CILocalRecord* localRecord = nullptr;
  CISourceMediaOutput* sourceOutput = nullptr;
  CISetSplitterInfo* setSplitterInfo = nullptr;
  CIGetSplitterInfo* getSplitterInfo = nullptr;
  CISetDecoderInfo* decoderInfo = nullptr;
  CIDecodeDataOutput* decodeOutput = nullptr;

 private:
  PluginModule* m_module = nullptr;
  std::uint32_t m_port = 0;
};

}  // namespace qvhost

#endif  // QV_HOSTLIB_PLUGIN_PORT_H
