/*
 * Hands each packet to the listed processors in the order they were added, under one mutex, so
 * remove waits for a packet in progress; the list does not own the processors.
 */
#include "proc_data_list.h"

#include <algorithm>

void CProcDataList::add(CIProcData<CPacketData>* processor) {
  QvLock lock(m_mutex);
  if (!lock.locked()) return;
  // A second add of the same pointer would deliver each packet twice.
  if (std::find(m_processors.begin(), m_processors.end(), processor) == m_processors.end()) {
    m_processors.push_back(processor);
  }
}

void CProcDataList::remove(CIProcData<CPacketData>* processor) {
  QvLock lock(m_mutex);
  if (!lock.locked()) return;
  auto it = std::find(m_processors.begin(), m_processors.end(), processor);
  if (it != m_processors.end()) m_processors.erase(it);
}

void CProcDataList::procData(const CPacketData& packet) {
  QvLock lock(m_mutex);
  if (!lock.locked()) return;
  for (CIProcData<CPacketData>* processor : m_processors) processor->procData(packet);
}
