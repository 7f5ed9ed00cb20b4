// Audio: sound on and off per port, and one volume for every port.
#include "qv_log.h"
#include "qv_orva_filter.h"
#include "qv_plugin_export.h"

std::uint32_t COrvaFilter::setQuiet(std::int32_t quiet) {
  if (!canServe(ORVA_OP_SOUND)) return QV_ERR_SOUND;
  const tagOrvaInterface& t = portInterface();
  const std::int32_t port = m_orvaPort.load(std::memory_order_relaxed);
  if (quiet == 0) {
    m_soundOn.store(1, std::memory_order_relaxed);
    if (t.ORVA_FILTER_PlaySound(port)) return QV_OK;
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_SOUND,
               "[%s] %s Call ORVA_FILTER_PlaySound failed, error info: %ld.",
               "COrvaFilter::setQuiet", PortTag(m_portId).c_str(),
               static_cast<long>(t.ORVA_FILTER_GetLastErr()));
    return QV_ERR_SOUND;
  }
  m_soundOn.store(0, std::memory_order_relaxed);
  if (t.ORVA_FILTER_StopSound(port)) return QV_OK;
  FILTER_LOG(QV_LOG_ERROR, QV_ERR_SOUND,
             "[%s] %s Call ORVA_FILTER_StopSound failed, error info: %ld.", "COrvaFilter::setQuiet",
             PortTag(m_portId).c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
  return QV_ERR_SOUND;
}

// Walks the ports outside the registry lock, taking it per port; the lock
// is held across that port's SetVolume so the adapter cannot be destroyed
// during the call.
static std::uint32_t setVolumeOfAllPorts(std::int32_t volume) {
  static const char kMethod[] = "setAllWaveAudio";
  std::vector<std::uint32_t> ports;
  filterMgr().getAllPorts(ports);
  for (const std::uint32_t port : ports) {
    bool unbound = false;
    const bool found = filterMgr().withFilterObj(port, [&](COrvaFilter& filter) {
      if (!filter.canServe(ORVA_OP_VOLUME)) {
        unbound = true;
        return;
      }
      const tagOrvaInterface& t = filter.portInterface();
      if (!t.ORVA_FILTER_SetVolume(filter.orvaPort(), volume)) {
        FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                   "[%s] %s Call ORVA_FILTER_SetVolume failed, error info: %ld.", kMethod,
                   PortTag(port).c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      }
    });
    if (!found) {
      FILTER_LOG(QV_LOG_ERROR, QV_PICTURE_NOT_TAKEN, "[%s] %s get filter failed.", kMethod,
                 PortTag(port).c_str());
      continue;
    }
    if (unbound) return QV_ERR_FAILED;
  }
  return QV_OK;
}

QV_PLUGIN_EXPORT std::uint32_t setAllWaveAudio(std::int32_t volume) {
  g_waveAudioVolume.store(volume, std::memory_order_relaxed);
  try {
    return setVolumeOfAllPorts(volume);
  } catch (...) {
    // Only the port list's memory can fail; the volume is stored for the
    // ports that start later.
    return QV_ERR_FAILED;
  }
}
