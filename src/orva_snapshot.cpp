// Snapshots: single pictures and timed series of pictures. The host's
// snapshot action calls back into catchSnatchPicture for every picture; a
// series runs that action on its own timer thread.
#include "common_proc_media.h"
#include "qv_log.h"
#include "qv_orva_filter.h"

// Runs on the host's thread for a single picture and on the series thread
// for a series: everything of the adapter is read through the accessors
// meant for other threads.
unsigned long catchSnatchPicture(unsigned long channel, tagPictureFormat format,
                                 const std::string& path) {
  static const char kMethod[] = "catchSnatchPicture";
  const PortTag tag(static_cast<std::uint32_t>(channel));

  COrvaFilter* filter = filterMgr().findFilterObj(static_cast<std::uint32_t>(channel));
  // A series' picture is only ever its own adapter's: once that adapter is
  // erased, a new adapter of the same port number is not it.
  const void* series = qvRunningSeriesOwner();
  if (filter == nullptr || (series != nullptr && series != filter)) {
    FILTER_LOG(QV_LOG_ERROR, QV_PICTURE_NOT_TAKEN, "[%s] %s get filter failed.", kMethod,
               tag.c_str());
    return QV_PICTURE_NOT_TAKEN;
  }
  if (!filter->canServe(ORVA_OP_SNAPSHOT)) return QV_PICTURE_NOT_TAKEN;
  const tagOrvaInterface& table = filter->portInterface();
  const PFN_ORVA_FILTER_Snatch snatch = table.ORVA_FILTER_Snatch;
  const PFN_ORVA_FILTER_GetLastErr getLastErr = table.ORVA_FILTER_GetLastErr;

  // Either separator counts; the later one ends the directory.
  const std::string::size_type sep = path.find_last_of("\\/");
  if (sep == std::string::npos) {
    FILTER_LOG(QV_LOG_ERROR, QV_PICTURE_NOT_TAKEN, "[%s] %s file path is wrong.", kMethod,
               tag.c_str());
    return QV_PICTURE_NOT_TAKEN;
  }
  const std::string directory = path.substr(0, sep);
  const unsigned long made = CQVSystem::createDir(directory.c_str());
  if (made != 0) {
    FILTER_LOG(QV_LOG_ERROR, made, "[%s] %s failed to create diretory %s.", kMethod, tag.c_str(),
               directory.c_str());
    return QV_ERR_PICTURE_DIR;
  }

  std::int32_t pictureType = 0;
  switch (format) {
    case QV_PICTURE_BMP:
      pictureType = 0;
      break;
    case QV_PICTURE_JPEG:
      pictureType = 1;
      break;
    default:
      FILTER_LOG(QV_LOG_ERROR, QV_ERR_PICTURE_FORMAT,
                 "[%s] %s picture format not support, picture format is %d.", kMethod, tag.c_str(),
                 static_cast<int>(format));
      return QV_ERR_PICTURE_FORMAT;
  }

  try {
    if (!snatch(filter->orvaPort(), path.c_str(), pictureType)) {
      FILTER_LOG(QV_LOG_ERROR, QV_PICTURE_NOT_TAKEN,
                 "[%s] %s Call ORVA_FILTER_Snatch failed, error info: %ld.", kMethod, tag.c_str(),
                 static_cast<long>(getLastErr()));
      return QV_PICTURE_NOT_TAKEN;
    }
  } catch (...) {
    FILTER_LOG(QV_LOG_ERROR, QV_PICTURE_NOT_TAKEN,
               "[%s] %s capture picture throw exception, picture format is %d.", kMethod,
               tag.c_str(), static_cast<int>(format));
    return QV_PICTURE_NOT_TAKEN;
  }
  return QV_OK;
}

std::uint32_t COrvaFilter::snatchOnce(const std::string& path, tagPictureFormat format) {
  static const char kMethod[] = "COrvaFilter::snatchOnce";
  CDirectCatchSnatchAction action(m_portId, path, format, &catchSnatchPicture);

  unsigned long r = action.init();
  if (r != 0) {
    FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s init snatch action failed", kMethod,
               PortTag(m_portId).c_str());
    return static_cast<std::uint32_t>(r);
  }
  r = action.action();
  action.release();
  if (r != 0) {
    FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s snatch action failed", kMethod, PortTag(m_portId).c_str());
    return static_cast<std::uint32_t>(r);
  }
  return QV_OK;
}

std::uint32_t COrvaFilter::startSnatchSeries(const std::string& path, tagPictureFormat format,
                                             std::uint32_t interval, std::uint32_t count) {
  static const char kMethod[] = "COrvaFilter::startSnatchSeries";
  // A series that ended by itself still holds its object until stopped.
  if (m_snatchSeries) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_SERIES_RUNNING, "[%s] %s already started series snatch.",
               kMethod, PortTag(m_portId).c_str());
    return QV_ERR_SERIES_RUNNING;
  }

  std::uint32_t r = QV_ERR_SERIES_TIMER;
  try {
    const CDirectCatchSnatchAction action(m_portId, path, format, &catchSnatchPicture);
    m_snatchSeries.reset(new CTimerSnatchObject<CDirectCatchSnatchAction>(
        action, interval, count, m_splitterRunInfoCallback, this));
    r = m_snatchSeries->initProcData();
  } catch (...) {
    // Only an allocation can throw here; the series is simply not started.
    r = QV_ERR_SERIES_TIMER;
  }
  if (r == QV_OK) return QV_OK;

  FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s start series snatch failed.", kMethod,
             PortTag(m_portId).c_str());
  m_snatchSeries.reset();
  return r;
}

void COrvaFilter::stopSnatchSeries() {
  if (!m_snatchSeries) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_NO_SERIES, "[%s] %s has not started series snatch.",
               "COrvaFilter::stopSnatchSeries", PortTag(m_portId).c_str());
    return;
  }
  // Waits for a picture in progress and for the thread to end.
  m_snatchSeries->releaseProcData();
  m_snatchSeries.reset();
}
