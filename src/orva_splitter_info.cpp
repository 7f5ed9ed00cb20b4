// Splitter information: two constant answers, the library's lost-packet
// statistics, and constant stubs.
#include "qv_log.h"
#include "qv_orva_filter.h"

// A null location is skipped and the call still succeeds; getSplitterInfoB works the same way.
std::uint32_t COrvaFilter::getSplitterInfoA(std::uint32_t* out) {
  if (out != nullptr) *out = 2;
  return QV_OK;
}

std::uint32_t COrvaFilter::getSplitterInfoB(std::uint32_t* out) {
  if (out != nullptr) *out = 25;
  return QV_OK;
}

std::uint32_t COrvaFilter::getLostPacketRate(std::uint32_t* first, std::uint32_t* second) {
  // The library fills the host's own locations; without them there is
  // nothing to report into.
  if (first == nullptr || second == nullptr) return QV_ERR_LOST_RATE_READ;
  *first = 0;
  *second = 0;
  // Both values are already 0 here, so an adapter that cannot serve the query reports success with
  // 0 and 0 rather than an error.
  if (!canServe(ORVA_OP_LOST_RATE)) return QV_OK;
  const tagOrvaInterface& t = portInterface();
  // The relaxed load is enough because portInterface() has just read m_portOpened with acquire,
  // which makes the port number stored before it visible.
  if (t.ORVA_FILTER_GetLostPacketRate(m_orvaPort.load(std::memory_order_relaxed), first, second)) {
    return QV_OK;
  }
  FILTER_LOG(QV_LOG_ERROR, QV_ERR_LOST_RATE_READ,
             "[%s] %s call ORVA_FILTER_GetLostPacketRate failed, error code is %ld.",
             "COrvaFilter::getLostPacketRate", PortTag(m_portId).c_str(),
             static_cast<long>(t.ORVA_FILTER_GetLastErr()));
  return QV_ERR_LOST_RATE_READ;
}

std::uint32_t COrvaFilter::resetLostPacketRate() {
  // With no operation to call there is nothing to reset, which counts as success; an error means
  // that the library itself refused.
  if (!canServe(ORVA_OP_LOST_RATE_RESET)) return QV_OK;
  const tagOrvaInterface& t = portInterface();
  if (t.ORVA_FILTER_ResetLostPacketRate(m_orvaPort.load(std::memory_order_relaxed))) return QV_OK;
  FILTER_LOG(QV_LOG_ERROR, QV_ERR_LOST_RATE_RESET,
             "[%s] %s call ORVA_FILTER_ResetLostPacketRate failed, error code is %ld.",
             "COrvaFilter::resetLostPacketRate", PortTag(m_portId).c_str(),
             static_cast<long>(t.ORVA_FILTER_GetLastErr()));
  return QV_ERR_LOST_RATE_RESET;
}

// Each location is checked on its own, so one null still lets the other be zeroed, unlike
// getLostPacketRate, which rejects the call if either is null.
std::uint32_t COrvaFilter::getSplitterInfoC(std::uint32_t* first, std::uint32_t* second) {
  if (first != nullptr) *first = 0;
  if (second != nullptr) *second = 0;
  return QV_OK;
}

std::uint32_t COrvaFilter::getSplitterInfoD() { return QV_OK; }

// Reads neither argument and gives the same code on each call.
std::uint32_t COrvaFilter::getSplitterInfoE(std::uint32_t /*ignored1*/,
                                            std::uint32_t /*ignored2*/) {
  return QV_STUB_SPLITTER_INFO;
}
