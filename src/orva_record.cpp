// Local recording of a stream.
#include "qv_log.h"
#include "qv_orva_filter.h"

std::uint32_t COrvaFilter::startLocalRecord(std::uint32_t, const std::string&, std::uint32_t,
                                            std::int32_t, std::string& suffix) {
  suffix.clear();
  return 1;
}
void COrvaFilter::stopLocalRecord() {}
void COrvaFilter::innerStartRecord() {}
