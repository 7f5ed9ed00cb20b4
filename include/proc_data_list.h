// Packet processors of a stream port: the processor interface, the direct
// processor that hands each packet to a host action, and the adapter's
// locked list of processors.
#ifndef PROC_DATA_LIST_H
#define PROC_DATA_LIST_H

#include <cstdint>
#include <vector>

#include "host/qv_host_types.h"
#include "qv_mutex.h"

// Receives every accepted stream packet of a port.
template <class TData>
class CIProcData {
 public:
  virtual ~CIProcData() {}
  // 0 when the processor is ready.
  virtual std::uint32_t initProcData() = 0;
  virtual std::uint32_t procData(const TData& data) = 0;
  // Ends what initProcData began.
  virtual void releaseProcData() = 0;
};

// Passes each packet straight to its own copy of a host action. The
// destructor does not call releaseProcData; the owner does that first.
template <class TData, class TAction>
class CDirectProcDataObject : public CIProcData<TData> {
 public:
  explicit CDirectProcDataObject(const TAction& action) : m_action(action) {}
  CDirectProcDataObject(const CDirectProcDataObject&) = delete;
  CDirectProcDataObject& operator=(const CDirectProcDataObject&) = delete;

  std::uint32_t initProcData() override { return static_cast<std::uint32_t>(m_action.init()); }
  std::uint32_t procData(const TData& data) override {
    return static_cast<std::uint32_t>(m_action.action(data));
  }
  void releaseProcData() override { m_action.release(); }

 private:
  TAction m_action;
};

// The adapter's processors, in the order they were added, each at most
// once. It does not own them: whoever adds one removes it before deleting
// it. procData runs on the packet thread, add and remove on control
// threads; the mutex makes them exclusive, so after remove() returns no
// packet reaches the removed processor.
class CProcDataList {
 public:
  CProcDataList() = default;
  CProcDataList(const CProcDataList&) = delete;
  CProcDataList& operator=(const CProcDataList&) = delete;

  void add(CIProcData<CPacketData>* processor);
  void remove(CIProcData<CPacketData>* processor);
  // Gives the packet to every processor; results are not used.
  void procData(const CPacketData& packet);

 private:
  std::vector<CIProcData<CPacketData>*> m_processors QV_GUARDED_BY(m_mutex);
  QvMutex m_mutex;
};

#endif  // PROC_DATA_LIST_H
