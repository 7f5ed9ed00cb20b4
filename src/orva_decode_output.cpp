// Decoded video output to the host's frame callback.
#include "qv_log.h"
#include "qv_orva_filter.h"

std::uint32_t COrvaFilter::setOutputDecodeVideoData(QvDecodeVideoCallback, QvUserValue) {
  return 14718;
}
void COrvaFilter::outputDecodeData(const tagDecodeVideoFrame&) {}
void ORVA_CALL COrvaFilter::decVideoDataCallback(std::uint32_t, const tagOrvaVideoFrame*,
                                                 QvUserValue, std::uint32_t) {}
