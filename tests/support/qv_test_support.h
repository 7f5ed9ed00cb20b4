// What the suites share: the module loaded as a host loads it, a log
// capture and a port holding all four roles (both from the shared host
// library), and the scripted playback library's control surface.
#ifndef QV_TEST_SUPPORT_H
#define QV_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/qv_common_testing.h"
#include "host/qv_filter_interfaces.h"
#include "host/qv_plugin_exports.h"
#include "hostlib/log_watch.h"
#include "hostlib/orva_table.h"
#include "hostlib/plugin_module.h"
#include "hostlib/plugin_port.h"

namespace qvtest {

// Paths given by the build through the environment.
std::string modulePath();  // QV_MODULE_PATH
std::string testRoot();    // QV_TEST_ROOT, with a trailing '/'
// File name of the scripted library inside each tag's directory.
std::string scriptedDllName();
// testRoot()/ThirdPart/orva/<tag>/<dll>
std::string libraryPath(const std::string& tag, const std::string& dll = scriptedDllName());
// A templet record that points a port at the library of `tag`.
CTempletFilterInfo templet(const std::string& tag, const std::string& dll = scriptedDllName());

// The plug-in module, loaded as a host loads it (hostlib/plugin_module.h);
// a module that does not load throws. close() or the destructor unloads
// it; close() tells whether it is really gone.
class PluginModule : public qvhost::PluginModule {
 public:
  explicit PluginModule(const std::string& path = modulePath());
};

// Collects every log record written while it lives (hostlib/log_watch.h).
using LogCapture = qvhost::LogWatch;

// The scripted playback library of one tag, reached through dlopen of the
// same file the plug-in loads. Holding it keeps the library loaded.
class Scripted {
 public:
  explicit Scripted(const std::string& tag = "scripted");
  ~Scripted();
  Scripted(const Scripted&) = delete;
  Scripted& operator=(const Scripted&) = delete;

  void reset();
  void setResult(const char* name, std::int64_t value);
  void queueResult(const char* name, std::int64_t value);
  void setThrow(const char* name, bool on);
  void setDelayMs(const char* name, unsigned ms);
  void setJournalEnabled(bool on);
  std::vector<std::string> journal() const;
  std::size_t callCount(const char* name) const;
  std::uint64_t inputBytes() const;
  void setLostPackets(std::uint32_t lost, std::uint32_t total);
  int deliverFrame(std::int32_t port, const std::uintptr_t* words);

 private:
  void* m_handle = nullptr;
};

// One host port holding all four roles (hostlib/plugin_port.h), pointed at
// the library of `tag`; a port the module does not create throws.
class Port : public qvhost::PluginPort {
 public:
  Port(PluginModule& module, std::uint32_t port, const std::string& tag = "scripted",
       const std::string& name = "orva");

  template <class Interface>
  Interface* as() const {
    return dynamic_cast<Interface*>(source);
  }
};

// Joins lines for failure messages.
std::string join(const std::vector<std::string>& lines);

}  // namespace qvtest

#endif  // QV_TEST_SUPPORT_H
