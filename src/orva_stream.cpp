// Stream play: each host packet goes to a pending record start, to the
// packet processors and to the library. After the start this is the
// per-packet path: no log line, no allocation, no pause.
#include "qv_log.h"
#include "qv_orva_filter.h"

namespace {
const char kMethod[] = "COrvaFilter::onceParse";
}  // namespace

std::uint32_t COrvaFilter::onceParse(const CPacketData& packet, std::int32_t* out,
                                     std::uint32_t /*ignored*/) {
  if (out != nullptr) *out = 0;
  if (packet.m_data == nullptr || packet.m_length == 0) {
    FILTER_LOG(QV_LOG_ERROR, 14604, "[%s] %s packet data is invalid.", kMethod,
               PortTag(m_portId).c_str());
    return 14604;
  }
  if (!m_localIp.empty()) {
    FILTER_LOG(QV_LOG_MODE, 14607, "[%s] %s local ip is not empty, not for input data play mode.",
               kMethod, PortTag(m_portId).c_str());
    return 14607;
  }
  m_filePlayMode = 0;
  if (!startDone(OpenKind::Stream)) {
    switch (runStartSequence(OpenKind::Stream, kMethod)) {
      case StartResult::Started:
        break;
      case StartResult::BindFailed:
        return 14308;
      case StartResult::TableMissing:
        return 14604;
      case StartResult::StepFailed:
        return 1;
    }
  }

  innerStartRecord();
  m_procDataList.procData(packet);
  if (m_inputDataEnabled.load(std::memory_order_relaxed) != 0) {
    m_orvaInterface.ORVA_FILTER_InputData(m_orvaPort.load(std::memory_order_relaxed), packet.m_data,
                                          packet.m_length);
  }
  return 14607;
}
