// Source media output: raw stream packets to the host's output callback.
#include "qv_log.h"
#include "qv_orva_filter.h"

std::uint32_t COrvaFilter::setOutputSourceMedia(QvOutputSourceCallback, std::uint32_t,
                                                std::int32_t) {
  return 14613;
}
std::uint32_t COrvaFilter::setSplitterRunInfoCB(QvSplitterRunInfoCallback) { return 2; }
