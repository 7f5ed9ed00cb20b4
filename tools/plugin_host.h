// The host side of qvplay: the plug-in module (loaded by the shared host
// library), one port holding the four roles, and a watch
// on the module's log so that failures can be explained to the user.
// Nothing of the plug-in's own code is included: only the host headers.
#ifndef QVPLAY_PLUGIN_HOST_H
#define QVPLAY_PLUGIN_HOST_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/qv_common_testing.h"
#include "host/qv_filter_interfaces.h"
#include "host/qv_plugin_exports.h"
#include "hostlib/plugin_module.h"

namespace qvplay {

// The plug-in module, opened by path with its ten exports resolved by
// name; every port must be released before it is closed.
using PluginModule = qvhost::PluginModule;

// One host port: the four roles of one adapter and the interfaces reached
// from them. Valid from create() until release(); the module must outlive it.
class PluginPort {
 public:
  PluginPort() = default;
  ~PluginPort();
  PluginPort(const PluginPort&) = delete;
  PluginPort& operator=(const PluginPort&) = delete;

  // Creates the four roles of `port`. On failure releases what was created.
  bool create(PluginModule& module, std::uint32_t port, const std::string& filterName,
              std::string& error);
  // The four deletes; returns how many of them failed (0 when all went well).
  int release();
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

// Collects the module's error lines (level 4) through qv_common's log sink
// while it lives, so that a failed call can be explained. Thread-safe.
class LogWatch {
 public:
  LogWatch();
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Error lines since the last mark, oldest first (at most `max`).
  std::vector<std::string> errorsSinceMark(std::size_t max = 4) const;
  void mark();
  // "[method] [PortID: n] text" lines joined for one error message.
  std::string explainSinceMark() const;

 private:
  static void sink(const QvLogRecord& record, void* self);
  mutable std::mutex m_mutex;
  std::vector<std::string> m_errors;
  std::size_t m_mark = 0;
};

// The plug-in module qvplay uses when --module is not given.
std::string defaultModulePath();
// The directory holding the ThirdPart tree, with a trailing '/'.
std::string defaultBasePath();

}  // namespace qvplay

#endif  // QVPLAY_PLUGIN_HOST_H
