// The host side of qvplay: the plug-in module, one port holding the four
// roles and a watch on the module's log (all three from the shared host
// library), and where the program finds the module and the ThirdPart tree.
// Nothing of the plug-in's own code is included: only the host headers.
#ifndef QVPLAY_PLUGIN_HOST_H
#define QVPLAY_PLUGIN_HOST_H

#include <string>

#include "host/qv_common.h"
#include "hostlib/log_watch.h"
#include "hostlib/plugin_module.h"
#include "hostlib/plugin_port.h"

namespace qvplay {

// The plug-in module, opened by path with its ten exports resolved by
// name; every port must be released before it is closed.
using PluginModule = qvhost::PluginModule;

// One host port: the four roles of one adapter and the interfaces reached
// from them. Valid from create() until release(); the module must outlive it.
using PluginPort = qvhost::PluginPort;

// Collects the module's error lines (level 4) while it lives, so that a
// failed call can be explained; bounded. Thread-safe.
class LogWatch : public qvhost::LogWatch {
 public:
  LogWatch() : qvhost::LogWatch(QV_LOG_ERROR, 256) {}
};

// The plug-in module qvplay uses when --module is not given.
std::string defaultModulePath();
// The directory holding the ThirdPart tree, with a trailing '/'.
std::string defaultBasePath();
// The reference library's tag under `basePath`: the install names it as
// its platform's install does (Windows: "ref"), the build tree "reference".
std::string defaultTag(const std::string& basePath);

}  // namespace qvplay

#endif  // QVPLAY_PLUGIN_HOST_H
