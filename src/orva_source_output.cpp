// Source media output: raw stream packets to the host's output callback,
// through one processor in the packet list; and the host's splitter
// run-info callback, which series snapshots report through.
#include "qv_log.h"
#include "qv_orva_filter.h"

std::uint32_t COrvaFilter::setOutputSourceMedia(QvOutputSourceCallback outputCallback,
                                                std::uint32_t /*ignored*/,
                                                std::int32_t outputValue) {
  // remove() waits for a packet in progress, so once it returns nothing
  // reaches the old processor and it can go.
  if (m_sourceOutput) {
    m_procDataList.remove(m_sourceOutput.get());
    m_sourceOutput->releaseProcData();
    m_sourceOutput.reset();
  }
  if (outputCallback == nullptr) return QV_OK;

  try {
    const COutputSourceDataAction action(m_portId, outputCallback, QV_MEDIA_DATA_RAW, m_decoderTag,
                                         outputValue);
    m_sourceOutput.reset(new CDirectProcDataObject<CPacketData, COutputSourceDataAction>(action));
    const std::uint32_t r = m_sourceOutput->initProcData();
    if (r != 0) {
      FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s init output source data failed.",
                 "COrvaFilter::setOutputSourceMedia", PortTag(m_portId).c_str());
      m_sourceOutput.reset();
      return QV_ERR_OUTPUT_NOT_READY;
    }
    m_procDataList.add(m_sourceOutput.get());
  } catch (...) {
    // Out of memory: the processor is not in the list, so it can go.
    if (m_sourceOutput) m_sourceOutput->releaseProcData();
    m_sourceOutput.reset();
    return QV_ERR_OUTPUT_NOT_READY;
  }
  return QV_OK;
}

std::uint32_t COrvaFilter::setSplitterRunInfoCB(QvSplitterRunInfoCallback runInfoCallback) {
  if (runInfoCallback == nullptr) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_INVALID_PARAM, "[%s] %s invalid param.",
               "COrvaFilter::setSplitterRunInfoCB", PortTag(m_portId).c_str());
    return QV_ERR_INVALID_PARAM;
  }
  m_splitterRunInfoCallback = runInfoCallback;
  return QV_OK;
}
