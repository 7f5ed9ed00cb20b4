// Decoded video output: the library calls decVideoDataCallback on its
// decode thread for every frame; the frame goes on to the host's callback
// on that same thread.
#include "qv_log.h"
#include "qv_orva_filter.h"

std::uint32_t COrvaFilter::setOutputDecodeVideoData(QvDecodeVideoCallback callback,
                                                    QvUserValue user) {
  if (!canServe(ORVA_OP_FRAMES)) return QV_ERR_NO_DECODED_FRAMES;
  const tagOrvaInterface& t = portInterface();

  // Stored before the library is asked, so frames already in flight find
  // the new callback.
  m_decodeVideoUserData.store(user, std::memory_order_relaxed);
  m_decodeVideoCallback.store(callback, std::memory_order_relaxed);
  if (!t.ORVA_FILTER_SetDecVideoCallBack(m_orvaPort.load(std::memory_order_relaxed),
                                         callback != nullptr ? &decVideoDataCallback : nullptr,
                                         reinterpret_cast<QvUserValue>(this))) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
               "[%s] %s ORVA_FILTER_SetDecVideoCallBack failed, error code is %ld.",
               "COrvaFilter::setOutputDecodeVideoData", PortTag(m_portId).c_str(),
               static_cast<long>(t.ORVA_FILTER_GetLastErr()));
  }
  return QV_OK;
}

void COrvaFilter::outputDecodeData(const tagDecodeVideoFrame& record) {
  const QvDecodeVideoCallback callback = m_decodeVideoCallback.load(std::memory_order_relaxed);
  if (callback == nullptr) {
    // Frames can still arrive after the host switched its callback off.
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_INVALID_PARAM, "[%s] %s invalid param.",
               "COrvaFilter::outputDecodeData", PortTag(m_portId).c_str());
    return;
  }
  callback(m_portId, &record, m_decodeVideoUserData.load(std::memory_order_relaxed), 0);
}

void ORVA_CALL COrvaFilter::decVideoDataCallback(std::uint32_t /*reserved1*/,
                                                 const tagOrvaVideoFrame* frame, QvUserValue user,
                                                 std::uint32_t /*reserved2*/) {
  static const char kMethod[] = "decVideoDataCallback";
  if (frame == nullptr) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_INVALID_PARAM, "[%s] invalid param1.", kMethod);
    return;
  }
  if (user == 0) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_INVALID_PARAM, "[%s] invalid param2.", kMethod);
    return;
  }
  // Words 0-2 and 4-6 keep their places, the library's word 10 moves to
  // word 12, and word 10 is always 1; everything else is 0.
  tagDecodeVideoFrame record = {};
  for (int i : {0, 1, 2, 4, 5, 6}) record.word[i] = frame->word[i];
  record.word[10] = 1;
  record.word[12] = frame->word[10];
  reinterpret_cast<COrvaFilter*>(user)->outputDecodeData(record);
}
