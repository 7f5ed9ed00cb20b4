// Play control: position, seek and speed codes.
#include "qv_log.h"
#include "qv_orva_filter.h"

std::uint32_t COrvaFilter::getPlayPos(std::string& /*out*/) { return 1; }
std::uint32_t COrvaFilter::getTotalPos(std::string& out) {
  out = "100";
  return 0;
}
std::uint32_t COrvaFilter::jumpByTime(const std::string& /*value*/) { return 14411; }
std::uint32_t COrvaFilter::setReadSpeed(std::uint32_t /*speed*/) { return 1; }
std::uint32_t COrvaFilter::stepPlay() { return 1; }
std::uint32_t COrvaFilter::pausePlay(std::int32_t /*pause*/) { return 1; }
std::uint32_t COrvaFilter::adjustSpeed(std::int32_t /*level*/) { return 1; }
