// A build of bench_live without a peer player: the plug-in's side alone.
#include "bench_live_peer.h"

namespace qvbench {

const char* livePeerName() { return nullptr; }
void startLivePeers() {}
void stopLivePeers() {}
std::unique_ptr<LivePeer> makeLivePeer(Arrivals*, bool) { return nullptr; }

}  // namespace qvbench
