// File play: the library reads, decodes and renders the file by itself;
// readDataPacket only drives the start sequence and paces the host's loop.
#include "qv_log.h"
#include "qv_orva_filter.h"

namespace {
const char kMethod[] = "COrvaFilter::readDataPacket";
const unsigned kPacingMs = 15;
}  // namespace

std::uint32_t COrvaFilter::readDataPacket(std::uint32_t /*ignored*/) {
  if (m_localIp.empty()) {
    FILTER_LOG(QV_LOG_MODE, QV_NO_PACKET_DELIVERED,
               "[%s] %s file name is empty, not for file play mode.", kMethod,
               PortTag(m_portId).c_str());
    ORVA_msleep(kPacingMs);
    return QV_NO_PACKET_DELIVERED;
  }
  if (!startDone(PlayMode::File)) {
    // A port opened for a stream stays one: refused like a port without a
    // file, pause included.
    if (!admitMode(PlayMode::File, kMethod)) {
      ORVA_msleep(kPacingMs);
      return QV_NO_PACKET_DELIVERED;
    }
    if (runStartSequence(PlayMode::File, kMethod) != StartResult::Started) {
      return QV_ERR_FILE_NOT_STARTED;
    }
  }
  ORVA_msleep(kPacingMs);
  return QV_NO_PACKET_DELIVERED;
}
