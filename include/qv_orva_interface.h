// The playback library loader: loads a library per decoder tag, resolves
// its 29 functions, initialises it once and shares it between ports.
//
// One process-wide instance (a static object of the module, built after the
// registry). m_libMapMutex is held through loading, symbol resolution and
// the library's Init; lock order: registry mutex before this one. At module
// unload the destructor cleans up and unloads every library, unless the
// module's exit teardown (releaseAll) has done so already.
#ifndef QV_ORVA_INTERFACE_H
#define QV_ORVA_INTERFACE_H

#include <cstdint>
#include <map>
#include <string>

#include "host/orva_interface.h"
#include "orva_sys.h"
#include "qv_mutex.h"

struct tagOrvaLibInfo {
  std::string libName;
  ORVA_MODULE libModule = nullptr;
  std::string libPath;
  std::int32_t initialized = 0;
  tagOrvaInterface functionTable = {};
};

class COrvaInterfaceMgr {
 public:
  // `onLoaded`, when given, is called (under the lock) after each library
  // has loaded and initialised.
  explicit COrvaInterfaceMgr(void (*onLoaded)() = nullptr) : m_onLoaded(onLoaded) {}
  ~COrvaInterfaceMgr();
  COrvaInterfaceMgr(const COrvaInterfaceMgr&) = delete;
  COrvaInterfaceMgr& operator=(const COrvaInterfaceMgr&) = delete;

  // Fills `table` with the library loaded under `name`, loading it from
  // `path` first if needed. 0 filled, 1 failure.
  std::uint32_t getOrvaInterface(const std::string& name, const std::string& path,
                                 tagOrvaInterface& table);
  // 0, or -1 when the lock cannot be taken. The library stays loaded.
  std::int32_t releaseOrvaInterface(const std::string& name);

  // Calls Cleanup of every initialised library and unloads it, in name
  // order; the loader is empty afterwards.
  void releaseAll();
  // Forgets every library without calling into it or unloading it, for a
  // process that ends while a library may be gone already.
  void abandonAll();

 private:
  std::uint32_t getInterface(tagOrvaLibInfo& entry) QV_REQUIRES(m_libMapMutex);
  std::uint32_t globalInitialLib(tagOrvaLibInfo& entry) QV_REQUIRES(m_libMapMutex);

  void (*const m_onLoaded)();
  QvMutex m_libMapMutex;
  std::map<std::string, tagOrvaLibInfo> m_libMap QV_GUARDED_BY(m_libMapMutex);
};

// The module's loader.
COrvaInterfaceMgr& orvaInterfaceMgr();

#endif  // QV_ORVA_INTERFACE_H
