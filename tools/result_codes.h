// Result codes of the plug-in that qvplay acts on.
#ifndef QVPLAY_RESULT_CODES_H
#define QVPLAY_RESULT_CODES_H

#include <cstdint>

namespace qvplay {

constexpr std::uint32_t kNoPacketDelivered = 14316;  // readDataPacket's normal result
constexpr std::uint32_t kPacketTaken = 14607;        // onceParse's normal result
constexpr std::uint32_t kNoDecodedFrames = 14718;    // the library cannot hand out frames
constexpr std::uint32_t kSnatchRetry = 14501;        // no picture yet; the next may work

// Notifications of a snapshot series.
constexpr std::uint32_t kSeriesRetry = 16;
constexpr std::uint32_t kSeriesNoCapacity = 17;
constexpr std::uint32_t kSeriesFailed = 19;
constexpr std::uint32_t kSeriesFinished = 20;

// Speed codes of setReadSpeed.
constexpr std::uint32_t kSpeedStep = 0;
constexpr std::uint32_t kSpeedPause = 2;
constexpr std::uint32_t kSpeedNormal = 12;

}  // namespace qvplay

#endif  // QVPLAY_RESULT_CODES_H
