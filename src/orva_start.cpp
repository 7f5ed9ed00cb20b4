// The resumable start sequence shared by file play and stream play: bind
// the library, get a library port and open it, play, sound, volume. Each
// step has its flag; a failed step leaves it 0 and the next call resumes
// there. File and stream differ only in the open step and in the table
// entries they need (the library header's capability list).
#include "qv_log.h"
#include "qv_orva_filter.h"
#include "qv_orva_interface.h"

// Finished steps are skipped by their flags. If Play fails, m_portOpened is 1 and m_playing is 0,
// so the next call goes straight to Play on the same port. The mode is not checked here; admitMode
// has to approve the kind first.
COrvaFilter::StartResult COrvaFilter::runStartSequence(OpenKind kind, const char* method) {
  const PortTag tag(m_portId);
  if (m_interfaceLoaded.load(std::memory_order_relaxed) == 0) {
    const std::uint32_t r =
        orvaInterfaceMgr().getOrvaInterface(m_decoderTag, m_dllPath, m_orvaInterface);
    if (r != 0) {
      FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s failed to get interface for %s.", method, tag.c_str(),
                 m_decoderTag.c_str());
      return StartResult::BindFailed;
    }
    // Set before the release store, so a thread that reads the flag as 1 with acquire also sees
    // the table and this value.
    m_presentFunctions = orvaPresentFunctions(m_orvaInterface);
    m_interfaceLoaded.store(1, std::memory_order_release);
  }
  // The entries below are called without a null check, so this test must precede them. The binding
  // is kept on failure, and a later call tests the same table without loading again.
  if (!hasStartEntries(kind)) return StartResult::TableMissing;

  const tagOrvaInterface& t = m_orvaInterface;
  if (m_portOpened.load(std::memory_order_relaxed) == 0) {
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_GetPort begin.", method, tag.c_str());
    const std::int32_t port = t.ORVA_FILTER_GetPort();
    m_orvaPort.store(port, std::memory_order_relaxed);
    // No port was obtained, so there is none to free, and the next call asks again.
    if (port == -1) {
      FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                 "[%s] %s call ORVA_FILTER_GetPort failed, error code is %ld.", method, tag.c_str(),
                 static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      return StartResult::StepFailed;
    }
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_GetPort end, orva filter port is %ld.",
               method, tag.c_str(), static_cast<long>(port));
    if (kind == OpenKind::File) {
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OpenFile begin. file name is %s.", method,
                 tag.c_str(), m_localIp.c_str());
      if (!t.ORVA_FILTER_OpenFile(port, m_localIp.c_str())) {
        FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                   "[%s] %s call ORVA_FILTER_OpenFile failed, error code is %ld.", method,
                   tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
        // m_portOpened is still 0, so the next call takes a new port; without this, each retry
        // would leak one. The error code is read first because another library call could replace
        // it. m_orvaPort keeps the freed number until then, and m_portOpened tells whether it
        // counts.
        t.ORVA_FILTER_FreePort(port);
        return StartResult::StepFailed;
      }
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OpenFile end.", method, tag.c_str());
    } else {
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OpenStream begin.", method, tag.c_str());
      if (!t.ORVA_FILTER_OpenStream(port)) {
        FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                   "[%s] %s call ORVA_FILTER_OpenStream failed, error code is %ld.", method,
                   tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
        t.ORVA_FILTER_FreePort(port);
        return StartResult::StepFailed;
      }
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OpenStream end.", method, tag.c_str());
    }
    // Pairs with the acquire in portInterface(): a thread that sees 1 there also sees the filled
    // table and the port number. It therefore has to follow a successful open.
    m_portOpened.store(1, std::memory_order_release);
  }

  if (m_playing == 0) {
    // Loaded again because a resumed call skips the block that obtained the port.
    const std::int32_t port = m_orvaPort.load(std::memory_order_relaxed);
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Play begin, play wnd is 0x%x.", method,
               tag.c_str(), static_cast<unsigned>(m_playWnd));
    if (!t.ORVA_FILTER_Play(port, m_playWnd)) {
      FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                 "[%s] %s call ORVA_FILTER_Play failed, error code is %ld.", method, tag.c_str(),
                 static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      return StartResult::StepFailed;
    }
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Play end.", method, tag.c_str());
    // Set before sound and volume, which have no flag of their own. A failure there is only a
    // warning, the result is still Started, and neither is retried while m_playing stays 1.
    m_playing = 1;

    if (m_soundOn.load(std::memory_order_relaxed) == 1) {
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_PlaySound begin.", method, tag.c_str());
      if (!t.ORVA_FILTER_PlaySound(port)) {
        FILTER_LOG(QV_LOG_WARNING, QV_ERR_FAILED,
                   "[%s] %s Call ORVA_FILTER_PlaySound failed, error info: %ld.", method,
                   tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      }
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_PlaySound end.", method, tag.c_str());
    }

    const std::int32_t volume = g_waveAudioVolume.load(std::memory_order_relaxed);
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_SetVolume begin, volume is %ld.", method,
               tag.c_str(), static_cast<long>(volume));
    if (!t.ORVA_FILTER_SetVolume(port, volume)) {
      FILTER_LOG(QV_LOG_WARNING, QV_ERR_FAILED,
                 "[%s] %s Call ORVA_FILTER_SetVolume failed, volume is %ld, error info: %ld.",
                 method, tag.c_str(), static_cast<long>(volume),
                 static_cast<long>(t.ORVA_FILTER_GetLastErr()));
    }
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_SetVolume end.", method, tag.c_str());
  }
  return StartResult::Started;
}

// Until a port is open the mode simply follows the latest request, so a failed file open can be
// followed by a stream start. After that it is fixed: a port opened for a stream has mode 0, a
// file request wants 1 and gets false.
bool COrvaFilter::admitMode(OpenKind kind, const char* method) {
  const std::int32_t wanted = kind == OpenKind::File ? 1 : 0;
  if (m_portOpened.load(std::memory_order_relaxed) == 0) {
    m_filePlayMode = wanted;
    return true;
  }
  if (m_filePlayMode == wanted) return true;
  if (kind == OpenKind::File) {
    FILTER_LOG(QV_LOG_MODE, QV_NO_PACKET_DELIVERED,
               "[%s] %s orva filter port is opened for input data play, not for file play mode.",
               method, PortTag(m_portId).c_str());
  } else {
    FILTER_LOG(QV_LOG_MODE, QV_PACKET_TAKEN,
               "[%s] %s orva filter port is opened for file play, not for input data play mode.",
               method, PortTag(m_portId).c_str());
  }
  return false;
}
