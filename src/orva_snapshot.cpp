// Snapshots: single pictures and timed series.
#include "common_proc_media.h"
#include "qv_log.h"
#include "qv_orva_filter.h"

unsigned long catchSnatchPicture(unsigned long, tagPictureFormat, const std::string&) {
  return 14965;
}
std::uint32_t COrvaFilter::snatchOnce(const std::string&, tagPictureFormat) { return 14965; }
std::uint32_t COrvaFilter::startSnatchSeries(const std::string&, tagPictureFormat, std::uint32_t,
                                             std::uint32_t) {
  return 10107;
}
void COrvaFilter::stopSnatchSeries() {}
