/*
 * Keeps one COrvaFilter per port and lends that same object to four roles: source, splitter,
 * decoder and render. The public create and delete methods forward to createRole and deleteRole,
 * which clear or set the role's released flag under m_filterMapMutex. Once all four flags are 1
 * the object leaves the map and is deleted, so callers must never delete a pointer they got here.
 * destroyAll empties the map whatever the flags say. In both paths the entry is erased under the
 * lock and the object destroyed after it.
 */
#include "common_filter_3rd_mgr.h"

#include <new>

#include "qv_log.h"
#include "qv_orva_filter.h"

#define REGISTRY_LOG(level, code, ...) QV_LOG_IN(QV_FILE_REGISTRY, level, code, __VA_ARGS__)

namespace {

struct RoleText {
  const char* createMethod;
  const char* deleteMethod;
  // This and the next field are printf formats that take the method name and then the port tag;
  // their two %s must stay in that order.
  const char* notExist;
  const char* deleted;
};

// Indexed directly by Role, so the rows must keep the order of the enum's values.
const RoleText kRoleText[] = {
    {"CThirdAdapterFilterMgr::createSourceFilter", "CThirdAdapterFilterMgr::deleteSourceFilter",
     "[%s] %s not exist the source filter.", "[%s] %s the source filter object is deleted."},
    {"CThirdAdapterFilterMgr::createSplitterFilter", "CThirdAdapterFilterMgr::deleteSplitterFilter",
     "[%s] %s not exist the splitter filter.", "[%s] %s the splitter filter object is deleted."},
    {"CThirdAdapterFilterMgr::createDecoderFilter", "CThirdAdapterFilterMgr::deleteDecoderFilter",
     "[%s] %s not exist the decoder filter.", "[%s] %s the decoder filter object is deleted."},
    {"CThirdAdapterFilterMgr::createRenderFilter", "CThirdAdapterFilterMgr::deleteRenderFilter",
     "[%s] %s not exist the render filter.", "[%s] %s the render filter object is deleted."},
};

// Returns a reference so that createRole and deleteRole can write the flag through it.
std::int32_t& roleFlag(CThirdAdapterFilterStatus& status, CThirdAdapterFilterMgr::Role role) {
  switch (role) {
    case CThirdAdapterFilterMgr::Source:
      return status.m_sourceReleased;
    case CThirdAdapterFilterMgr::Splitter:
      return status.m_splitterReleased;
    case CThirdAdapterFilterMgr::Decoder:
      return status.m_decoderReleased;
    case CThirdAdapterFilterMgr::Render:
      // Render leaves the switch for the final return, so the function returns a flag on every
      // path.
      break;
  }
  return status.m_renderReleased;
}

bool allRolesReleased(const CThirdAdapterFilterStatus& s) {
  return s.m_sourceReleased == 1 && s.m_splitterReleased == 1 && s.m_decoderReleased == 1 &&
         s.m_renderReleased == 1;
}

}  // namespace

// Takes no lock itself: createRole already holds m_filterMapMutex. The name is used only when the
// port has no object yet; for a known port it is ignored.
COrvaFilter* CThirdAdapterFilterMgr::getFilterObj(std::uint32_t port, const std::string& name) {
  auto it = m_filterMap.find(port);
  if (it != m_filterMap.end()) return it->second;
  try {
    COrvaFilter* filter = new COrvaFilter(port, name);
    try {
      m_filterMap.emplace(port, filter);
    } catch (...) {
      // The map did not take the pointer, so nothing else would free the object; the rethrow leads
      // to the log line below.
      delete filter;
      throw;
    }
    return filter;
  } catch (...) {
    REGISTRY_LOG(QV_LOG_ERROR, 1, "[%s] %s Failed to create the realtime filter object.",
                 "CThirdAdapterFilterMgr::getFilterObj", PortTag(port).c_str());
    return nullptr;
  }
}

COrvaFilter* CThirdAdapterFilterMgr::createRole(Role role, std::uint32_t port,
                                                const std::string& name) {
  QvLock lock(m_filterMapMutex);
  if (!lock.locked()) return nullptr;
  COrvaFilter* filter = getFilterObj(port, name);
  if (filter == nullptr) {
    REGISTRY_LOG(QV_LOG_ERROR, 1, "[%s] %s get filter obj failed.", kRoleText[role].createMethod,
                 PortTag(port).c_str());
    return nullptr;
  }
  // Creating a role again withdraws its earlier release, so the object then waits for that role to
  // be deleted once more.
  roleFlag(*filter, role) = 0;
  return filter;
}

std::int32_t CThirdAdapterFilterMgr::deleteRole(Role role, std::uint32_t port) {
  COrvaFilter* released = nullptr;
  {
    QvLock lock(m_filterMapMutex);
    if (!lock.locked()) return 1;
    auto it = m_filterMap.find(port);
    if (it == m_filterMap.end()) {
      REGISTRY_LOG(QV_LOG_ERROR, 1, kRoleText[role].notExist, kRoleText[role].deleteMethod,
                   PortTag(port).c_str());
      return 1;
    }
    roleFlag(*it->second, role) = 1;
    // With source, splitter and decoder released but render still 0, the call succeeds and the
    // object stays in the map.
    if (!allRolesReleased(*it->second)) return 0;
    released = it->second;
    // Erased before the lock is dropped, so no later lookup can return the pointer that is about
    // to be deleted.
    m_filterMap.erase(it);
  }
  // Destroyed outside the lock: its teardown may wait for a series thread
  // that is looking an adapter up in this registry.
  delete released;
  REGISTRY_LOG(QV_LOG_DELETED, 0, kRoleText[role].deleted, kRoleText[role].deleteMethod,
               PortTag(port).c_str());
  return 0;
}

COrvaFilter* CThirdAdapterFilterMgr::createSourceFilter(std::uint32_t port,
                                                        const std::string& name) {
  return createRole(Source, port, name);
}
COrvaFilter* CThirdAdapterFilterMgr::createSplitterFilter(std::uint32_t port,
                                                          const std::string& name) {
  return createRole(Splitter, port, name);
}
COrvaFilter* CThirdAdapterFilterMgr::createDecoderFilter(std::uint32_t port,
                                                         const std::string& name) {
  return createRole(Decoder, port, name);
}
COrvaFilter* CThirdAdapterFilterMgr::createRenderFilter(std::uint32_t port,
                                                        const std::string& name) {
  return createRole(Render, port, name);
}
std::int32_t CThirdAdapterFilterMgr::deleteSourceFilter(std::uint32_t port) {
  return deleteRole(Source, port);
}
std::int32_t CThirdAdapterFilterMgr::deleteSplitterFilter(std::uint32_t port) {
  return deleteRole(Splitter, port);
}
std::int32_t CThirdAdapterFilterMgr::deleteDecoderFilter(std::uint32_t port) {
  return deleteRole(Decoder, port);
}
std::int32_t CThirdAdapterFilterMgr::deleteRenderFilter(std::uint32_t port) {
  return deleteRole(Render, port);
}

// The lock ends with this call and does not keep the adapter alive afterwards; work that needs
// that must run under the lock, as withFilterObj callers do.
COrvaFilter* CThirdAdapterFilterMgr::findFilterObj(std::uint32_t port) {
  QvLock lock(m_filterMapMutex);
  if (!lock.locked()) return nullptr;
  auto it = m_filterMap.find(port);
  return it == m_filterMap.end() ? nullptr : it->second;
}

// Appends to the vector without clearing it. The list is a snapshot, so a port may be gone by the
// time the caller uses it.
void CThirdAdapterFilterMgr::getAllPorts(std::vector<std::uint32_t>& ports) {
  QvLock lock(m_filterMapMutex);
  if (!lock.locked()) return;
  for (const auto& entry : m_filterMap) ports.push_back(entry.first);
}

// Takes one entry per round, because each delete has to run without the lock for the same reason
// as in deleteRole.
void CThirdAdapterFilterMgr::destroyAll() {
  for (;;) {
    COrvaFilter* left = nullptr;
    {
      QvLock lock(m_filterMapMutex);
      if (!lock.locked() || m_filterMap.empty()) return;
      left = m_filterMap.begin()->second;
      m_filterMap.erase(m_filterMap.begin());
    }
    delete left;
  }
}
