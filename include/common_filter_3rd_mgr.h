// The filter registry: maps each host port to its one adapter object and
// tracks which of the four roles the host holds.
//
// One process-wide instance (a static object of the module). It owns the
// adapters. Every method may be called from any host thread; the map and
// the role flags are guarded by m_filterMapMutex.
//
// An adapter whose last role is released is erased under the lock and
// destroyed after the lock is released. A snapshot series picture that is
// being taken holds its series mutex and looks the adapter up here, while
// destroying the adapter waits for that series thread: destroying outside
// the lock keeps the two from waiting for each other. withFilterObj holds
// the lock across its visitor, so an adapter found there cannot be erased,
// let alone destroyed, until the visitor returns.
#ifndef COMMON_FILTER_3RD_MGR_H
#define COMMON_FILTER_3RD_MGR_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qv_mutex.h"

class COrvaFilter;

// Primary base of the adapter: the four role flags, 1 while the host does
// not hold that role. Read and written only under the registry's mutex.
class CThirdAdapterFilterStatus {
 public:
  virtual ~CThirdAdapterFilterStatus() {}

  std::int32_t m_sourceReleased = 1;
  std::int32_t m_splitterReleased = 1;
  std::int32_t m_decoderReleased = 1;
  std::int32_t m_renderReleased = 1;
};

class CThirdAdapterFilterMgr {
 public:
  // Which flag a create or delete call sets.
  enum Role { Source, Splitter, Decoder, Render };

  CThirdAdapterFilterMgr() = default;
  ~CThirdAdapterFilterMgr() = default;  // frees the map only: destroyAll has run
  CThirdAdapterFilterMgr(const CThirdAdapterFilterMgr&) = delete;
  CThirdAdapterFilterMgr& operator=(const CThirdAdapterFilterMgr&) = delete;

  COrvaFilter* createSourceFilter(std::uint32_t port, const std::string& name);
  COrvaFilter* createSplitterFilter(std::uint32_t port, const std::string& name);
  COrvaFilter* createDecoderFilter(std::uint32_t port, const std::string& name);
  COrvaFilter* createRenderFilter(std::uint32_t port, const std::string& name);
  // 0 done, 1 failed.
  std::int32_t deleteSourceFilter(std::uint32_t port);
  std::int32_t deleteSplitterFilter(std::uint32_t port);
  std::int32_t deleteDecoderFilter(std::uint32_t port);
  std::int32_t deleteRenderFilter(std::uint32_t port);

  // The port's adapter or null. The pointer stays valid only while the host
  // holds a role of that port.
  COrvaFilter* findFilterObj(std::uint32_t port);
  // Appends every port in ascending order.
  void getAllPorts(std::vector<std::uint32_t>& ports);

  // Erases and destroys every adapter, one at a time and each outside the
  // lock (as deleting a port's last role does). For the module's unload and
  // exit: the host never deleted these.
  void destroyAll();

  // Calls visit(adapter) with the lock held and returns true, or returns
  // false when the port has no adapter (or the lock cannot be taken).
  template <class Visitor>
  bool withFilterObj(std::uint32_t port, Visitor&& visit) {
    QvLock lock(m_filterMapMutex);
    if (!lock.locked()) return false;
    auto it = m_filterMap.find(port);
    if (it == m_filterMap.end()) return false;
    visit(*it->second);
    return true;
  }

 private:
  COrvaFilter* getFilterObj(std::uint32_t port, const std::string& name)
      QV_REQUIRES(m_filterMapMutex);
  COrvaFilter* createRole(Role role, std::uint32_t port, const std::string& name);
  std::int32_t deleteRole(Role role, std::uint32_t port);

  std::map<std::uint32_t, COrvaFilter*> m_filterMap QV_GUARDED_BY(m_filterMapMutex);
  QvMutex m_filterMapMutex;
};

// The module's registry.
CThirdAdapterFilterMgr& filterMgr();

#endif  // COMMON_FILTER_3RD_MGR_H
