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
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_STREAM_START, "[%s] %s packet data is invalid.", kMethod,
               PortTag(m_portId).c_str());
    return QV_ERR_STREAM_START;
  }
  if (!m_localIp.empty()) {
    FILTER_LOG(QV_LOG_MODE, QV_PACKET_TAKEN,
               "[%s] %s local ip is not empty, not for input data play mode.", kMethod,
               PortTag(m_portId).c_str());
    return QV_PACKET_TAKEN;
  }
  if (!startDone(PlayMode::Stream)) {
    // A port opened for a file never takes stream data.
    if (!admitMode(PlayMode::Stream, kMethod)) return QV_PACKET_TAKEN;
    switch (runStartSequence(PlayMode::Stream, kMethod)) {
      case StartResult::Started:
        break;
      case StartResult::BindFailed:
        return QV_ERR_FILE_NOT_STARTED;
      case StartResult::TableMissing:
        return QV_ERR_STREAM_START;
      case StartResult::StepFailed:
        return QV_ERR_FAILED;
    }
  }

  innerStartRecord();
  m_procDataList.procData(packet);
  if (m_inputDataEnabled.load(std::memory_order_relaxed) != 0) {
    m_orvaInterface.ORVA_FILTER_InputData(m_orvaPort.load(std::memory_order_relaxed), packet.m_data,
                                          packet.m_length);
  }
  return QV_PACKET_TAKEN;
}
