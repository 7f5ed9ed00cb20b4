// Damage done to MPEG-TS clips in the tests, as a lossy network or a
// restarting sender would do it: packets removed at a seeded random rate or
// in one outage, clips joined, the discontinuity indicator.
#ifndef ORVA_REF_TS_DAMAGE_H
#define ORVA_REF_TS_DAMAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reftest {

constexpr std::size_t kTsPacketSize = 188;

struct Damaged {
  std::vector<std::uint8_t> data;
  std::size_t removed = 0;  // TS packets taken out
};

// Every TS packet is removed with probability `rate`, by a generator seeded
// with `seed` (the same cut for the same seed).
Damaged RemoveAtRandom(const std::vector<std::uint8_t>& ts, double rate, unsigned seed);

// The stream time of each packet in seconds, from the PCRs (interpolated by
// packet count between two of them; before the first PCR its time).
std::vector<double> PacketTimes(const std::vector<std::uint8_t>& ts);

// Removes every packet whose stream time lies in [from_s, from_s + length_s).
Damaged RemoveOutage(const std::vector<std::uint8_t>& ts, double from_s, double length_s);

// The same for the packets of PID `pid` only, leaving the other PIDs whole.
Damaged RemovePidOutage(const std::vector<std::uint8_t>& ts, int pid, double from_s,
                        double length_s);
// `count` packets of `pid` in a row, from the first at or after `from_s`.
Damaged RemovePidPackets(const std::vector<std::uint8_t>& ts, int pid, double from_s,
                         std::size_t count);

// An outage as RemoveOutage, but of each PID the last packets with payload
// in it stay, so that a multiple of 16 of them went: every counter stays in
// step.
Damaged RemoveOutageInStep(const std::vector<std::uint8_t>& ts, double from_s, double length_s);

// Removes one packet from the middle of every key frame of PID `pid` (a
// frame whose first packet carries the random access indicator), so none
// of them decodes cleanly.
Damaged DamageKeyFrames(const std::vector<std::uint8_t>& ts, int pid);

// The PID carrying the most packets (the video of a clip).
int BusiestPid(const std::vector<std::uint8_t>& ts);

// Sets the version of every PAT and PMT section starting in `ts` (their CRC
// is left as it was: only for readers that do not check it).
void SetTableVersion(std::vector<std::uint8_t>* ts, int version);

std::vector<std::uint8_t> Join(const std::vector<std::uint8_t>& a,
                               const std::vector<std::uint8_t>& b);

}  // namespace reftest

#endif  // ORVA_REF_TS_DAMAGE_H
