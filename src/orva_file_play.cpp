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
    FILTER_LOG(QV_LOG_MODE, 14316, "[%s] %s file name is empty, not for file play mode.", kMethod,
               PortTag(m_portId).c_str());
    ORVA_msleep(kPacingMs);
    return 14316;
  }
  m_filePlayMode = 1;
  if (!startDone(OpenKind::File) &&
      runStartSequence(OpenKind::File, kMethod) != StartResult::Started) {
    return 14308;
  }
  ORVA_msleep(kPacingMs);
  return 14316;
}
