// Local recording of a stream. A request only stores the path; the record
// starts in the library with the next stream packet (innerStartRecord), and
// a start the library refuses is tried again with each packet. All three
// operations hold m_recordMutex for their whole body, library calls and log
// lines included, so a start and a stop never interleave.
#include "qv_log.h"
#include "qv_orva_filter.h"

std::uint32_t COrvaFilter::startLocalRecord(std::uint32_t /*ignored1*/, const std::string& path,
                                            std::uint32_t /*ignored2*/, std::int32_t addSuffix,
                                            std::string& suffix) {
  QvLock lock(m_recordMutex);
  if (!lock.locked()) return QV_ERR_FAILED;
  if (m_recording == 1) {
    FILTER_LOG(QV_LOG_WARNING, QV_ERR_RECORD_RUNNING, "[%s] %s already started local record.",
               "COrvaFilter::startLocalRecord", PortTag(m_portId).c_str());
    return QV_ERR_RECORD_RUNNING;
  }
  try {
    // Built before anything is assigned: the host may pass one string as
    // both `path` and `suffix`. Swapped in, so a failure changes nothing.
    std::string appended;
    if (addSuffix != 0) appended = "." + m_decoderTag;
    std::string recordPath = path + appended;
    std::string suffixOut = appended;
    m_recordFilePath.swap(recordPath);
    suffix.swap(suffixOut);
  } catch (...) {
    return QV_ERR_FAILED;
  }
  m_recordPending = 1;
  return QV_OK;
}

void COrvaFilter::stopLocalRecord() {
  static const char kMethod[] = "COrvaFilter::stopLocalRecord";
  QvLock lock(m_recordMutex);
  if (!lock.locked()) return;
  m_recordPending = 0;
  const PortTag tag(m_portId);
  if (m_recording == 0) {
    FILTER_LOG(QV_LOG_WARNING, QV_ERR_NO_RECORD, "[%s] %s has not started local record.", kMethod,
               tag.c_str());
    return;
  }
  if (!canServe(ORVA_OP_RECORD_STOP)) {
    // A library with StartRecord but without StopRecord goes on recording
    // until the port is closed. Saying the record stopped would let a new
    // start call StartRecord on a port that still records, so the record
    // stays running (a new start gets QV_ERR_RECORD_RUNNING) and the host hears why.
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
               "[%s] %s ORVA_FILTER_StopRecord is missing, local record goes on.", kMethod,
               tag.c_str());
    return;
  }
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_StopRecord begin.", kMethod, tag.c_str());
  portInterface().ORVA_FILTER_StopRecord(m_orvaPort.load(std::memory_order_relaxed));
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_StopRecord end.", kMethod, tag.c_str());
  m_recording = 0;
}

void COrvaFilter::innerStartRecord() {
  static const char kMethod[] = "COrvaFilter::innerStartRecord";
  if (!canServe(ORVA_OP_RECORD_START)) return;
  const tagOrvaInterface& t = portInterface();
  QvLock lock(m_recordMutex);
  if (!lock.locked()) return;
  // Per-packet path: nothing but the lock unless a record waits.
  if (m_recordPending != 1) return;

  const PortTag tag(m_portId);
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_StartRecord begin.", kMethod, tag.c_str());
  if (t.ORVA_FILTER_StartRecord(m_orvaPort.load(std::memory_order_relaxed),
                                m_recordFilePath.c_str())) {
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_StartRecord end.", kMethod, tag.c_str());
    m_recordPending = 0;
    m_recording = 1;
    return;
  }
  FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
             "[%s] %s call ORVA_FILTER_StartRecord failed, error code is %ld.", kMethod,
             tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
}
