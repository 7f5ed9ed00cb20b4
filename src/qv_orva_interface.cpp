/*
 * Loads filter libraries on demand and hands out their function tables, keeping one entry per
 * library name. A first request opens the library, resolves its functions, runs its Init and
 * stores the entry; later requests copy the stored table. An entry reaches the map only when all
 * these steps succeed, so a failed load is tried anew at the next request. m_libMapMutex guards
 * the map, and unloading stored libraries is left to releaseAll.
 */
#include "qv_orva_interface.h"

#include <cstring>

#include "qv_log.h"

#define LOADER_LOG(level, code, ...) QV_LOG_IN(QV_FILE_LOADER, level, code, __VA_ARGS__)

namespace {

const char kGetOrvaInterface[] = "COrvaInterfaceMgr::getOrvaInterface";
const char kGetInterface[] = "COrvaInterfaceMgr::getInterface";

// Stores the exported address of `name` in `slot`; null when missing.
template <class Fn>
bool resolve(ORVA_MODULE module, const char* name, Fn& slot) {
  void* address = ORVA_dlsym(module, name);
  static_assert(sizeof(address) == sizeof(slot), "function and data pointers differ");
  // Copying the bytes avoids a cast from object pointer to function pointer, which C++ supports
  // only conditionally.
  std::memcpy(&slot, &address, sizeof(slot));
  return address != nullptr;
}

}  // namespace

std::uint32_t COrvaInterfaceMgr::getOrvaInterface(const std::string& name, const std::string& path,
                                                  tagOrvaInterface& table) {
  QvLock lock(m_libMapMutex);
  if (!lock.locked()) return 1;

  auto found = m_libMap.find(name);
  if (found != m_libMap.end()) {
    table = found->second.functionTable;
    return 0;
  }

  tagOrvaLibInfo entry;
  ORVA_MODULE module = ORVA_dlopen(path.c_str());
  if (module == nullptr) {
    // Read before logging, since calls made while logging could overwrite the code.
    const long error = ORVA_getlasterr();
    LOADER_LOG(QV_LOG_ERROR, 1, "[%s] Error during load third dll file [%s], system error is %ld",
               kGetOrvaInterface, path.c_str(), error);
    // The system's code alone rarely says why; the loader's own words go
    // into a line of their own.
    LOADER_LOG(QV_LOG_ERROR, 1, "[%s] %s", kGetOrvaInterface, ORVA_dlerror());
    return 1;
  }
  entry.libName = name;
  entry.libModule = module;
  entry.libPath = path;
  // Init runs only after every required function has resolved. On failure the module is closed
  // here, because no map entry will own it.
  if (getInterface(entry) != 0 || (entry.initialized != 1 && globalInitialLib(entry) != 0)) {
    ORVA_dlclose(module);
    return 1;
  }
  table = entry.functionTable;
  m_libMap.emplace(name, std::move(entry));
  // Runs with the entry stored and m_libMapMutex still held; a request answered from the map does
  // not get here.
  if (m_onLoaded != nullptr) m_onLoaded();
  return 0;
}

std::uint32_t COrvaInterfaceMgr::getInterface(tagOrvaLibInfo& entry) {
  tagOrvaInterface& t = entry.functionTable;
// A missing required function ends the load with 1. A missing optional one is logged as a warning
// and leaves its slot null, so callers must test it before use.
#define ORVA_RESOLVE(fn, required)                                                     \
  if (!resolve(entry.libModule, "ORVA_FILTER_" #fn, t.ORVA_FILTER_##fn)) {             \
    LOADER_LOG((required) ? QV_LOG_ERROR : QV_LOG_WARNING, 1,                          \
               "[%s] Failed to get interface: ORVA_FILTER_" #fn ", error code is %ld", \
               kGetInterface, ORVA_getlasterr());                                      \
    if (required) return 1;                                                            \
  }
  ORVA_FUNCTION_LIST(ORVA_RESOLVE)
#undef ORVA_RESOLVE
  return 0;
}

std::uint32_t COrvaInterfaceMgr::globalInitialLib(tagOrvaLibInfo& entry) {
  if (entry.functionTable.ORVA_FILTER_Init()) {
    entry.initialized = 1;
    return 0;
  }
  LOADER_LOG(QV_LOG_ERROR, 1, "[%s] Failed to initial %s. error code %ld",
             "COrvaInterfaceMgr::globalInitialLib", entry.libPath.c_str(),
             static_cast<long>(entry.functionTable.ORVA_FILTER_GetLastErr()));
  return 1;
}

std::int32_t COrvaInterfaceMgr::releaseOrvaInterface(const std::string& name) {
  QvLock lock(m_libMapMutex);
  if (!lock.locked()) return -1;
  if (m_libMap.find(name) == m_libMap.end()) {
    LOADER_LOG(QV_LOG_ERROR, 1, "[%s] Failed to release interface of %s!",
               "COrvaInterfaceMgr::releaseOrvaInterface", name.c_str());
  }
  return 0;
}

void COrvaInterfaceMgr::releaseAll() {
  QvLock lock(m_libMapMutex);
  if (!lock.locked()) return;
  try {
    while (!m_libMap.empty()) {
      // The node leaves the map first but keeps the entry alive for this pass. Cleanup has to
      // precede ORVA_dlclose, because its code lives in the library.
      auto node = m_libMap.extract(m_libMap.begin());
      tagOrvaLibInfo& entry = node.mapped();
      if (entry.initialized == 1) {
        entry.functionTable.ORVA_FILTER_Cleanup();
        entry.initialized = 0;
      }
      ORVA_dlclose(entry.libModule);
    }
  } catch (...) {
    // The entries not reached are dropped without Cleanup or unloading.
    m_libMap.clear();
    LOADER_LOG(QV_LOG_ERROR, 1, "[%s] release COrvaInterfaceMgr caught an execption.",
               "COrvaInterfaceMgr::~COrvaInterfaceMgr");
  }
}

// Forgets the entries without calling Cleanup or ORVA_dlclose, so a later releaseAll finds nothing
// left to do.
void COrvaInterfaceMgr::abandonAll() {
  QvLock lock(m_libMapMutex);
  if (lock.locked()) m_libMap.clear();
}

// Runs at module unload, when no other thread may use the loader.
COrvaInterfaceMgr::~COrvaInterfaceMgr() { releaseAll(); }
