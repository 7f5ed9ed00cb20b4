#include "packet_source.h"

#include "run_support.h"
#include "stream_feeder.h"

namespace qvplay {

bool checkStreamInput(const std::string& input, std::string& error) {
  return checkReadableFile(input, error);
}

std::unique_ptr<PacketSource> openPacketSource(const std::string& input, const StreamPacing& pacing,
                                               std::string& error) {
  auto feeder = std::make_unique<StreamFeeder>();
  if (!feeder->open(input, pacing.packetBytes, error)) return nullptr;
  feeder->setPacing(pacing.rate, pacing.kbps, pacing.fast);
  return feeder;
}

}  // namespace qvplay
