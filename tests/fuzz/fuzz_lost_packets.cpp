// A stream through the reference library's stream input and its lost-packet
// counter. Input: two bytes that seed the splits and the reads, a byte that
// picks the input buffer's size, then the stream.
//
// Checks, pushed in pieces into a stream input read at random moments:
// - the bytes read are the accepted ones, in order; a push is refused only
//   when it does not fit;
// - its statistics are those of a counter fed the same accepted and refused
//   pieces;
// - the count never falls, but at a restart the counter recognised, and then
//   by no more than the 4-bit counters can show missing; the total is never
//   more than the packets pushed; the count never more than what could be
//   missing between the packets that arrived (15 per packet with payload,
//   the refused and damaged ones, and what the clock can make of an outage);
// - a clean stream (whole packets, nothing counted lost, no restart, its PCR
//   steps forward and at most 100 ms apart, its counters in step) pushed twice,
//   as a sender that starts again, counts nothing when the restart is seen.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_splits.h"
#include "ref_statistics.h"
#include "ref_stream_input.h"

namespace {

using orva_ref::LostPacketCounter;
using orva_ref::StreamInput;

constexpr std::size_t kTs = 188;

std::uint64_t get(const LostPacketCounter& c, std::uint32_t* total = nullptr) {
  std::uint32_t lost = 0, all = 0;
  c.Get(&lost, &all);
  if (total != nullptr) *total = all;
  return lost;
}

// Whole packets only (three or more), nothing damaged, each PID's counter
// in step, its PCR stepping forward by at most 100 ms and some PCR moving
// at all: a stream that loses nothing, whose second pass the counter must
// see as a restart at its first PCR and then count nothing for either.
bool cleanShape(const std::uint8_t* s, std::size_t length) {
  // Three packets at least: fewer leave the counter unsure the input is TS.
  if (length < 3 * kTs || length % kTs != 0) return false;
  std::array<std::int64_t, 8192> pcr;
  pcr.fill(-1);
  std::array<int, 8192> cc;
  cc.fill(-1);
  bool moved = false;
  for (std::size_t at = 0; at < length; at += kTs) {
    const std::uint8_t* p = s + at;
    if (p[0] != 0x47) return false;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const int control = (p[3] >> 4) & 3;
    if ((p[1] & 0x80) != 0) return false;  // damaged
    if (pid != 0x1FFF) {
      // A packet without payload repeats the counter of the one before it.
      const int step = (control & 1) ? 1 : 0;
      if (cc[pid] >= 0 && (p[3] & 0x0F) != ((cc[pid] + step) & 0x0F)) return false;
      cc[pid] = p[3] & 0x0F;
    }
    if ((control & 2) && p[4] >= 7 && (p[5] & 0x10)) {
      if (p[5] & 0x80) return false;  // a discontinuity
      const std::int64_t value =
          ((std::int64_t{p[6]} << 25) | (std::int64_t{p[7]} << 17) | (std::int64_t{p[8]} << 9) |
           (std::int64_t{p[9]} << 1) | (p[10] >> 7)) *
              300 +
          (((p[10] & 1) << 8) | p[11]);
      if (pcr[pid] >= 0) {
        const std::int64_t step = value - pcr[pid];
        if (step < 0 || step > 100 * 27000) return false;
        moved = moved || step > 0;
      }
      pcr[pid] = value;
    }
  }
  return moved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  qvfuzz::Splits random(data[0] | (std::uint32_t{data[1]} << 8), 200, 4000);
  static const std::size_t kCapacities[] = {64 << 10, 188, 1316, 4096, 20000, 1 << 20};
  const std::size_t capacity = kCapacities[data[2] % 6];
  const std::uint8_t* stream = data + 3;
  const std::size_t length = size - 3;

  StreamInput input(capacity);
  LostPacketCounter counter;
  std::vector<std::uint8_t> accepted;
  std::size_t read = 0;
  std::vector<std::uint8_t> out(8192);
  std::uint64_t lastLost = 0;
  std::uint32_t lastTotal = 0;
  std::uint64_t packetsPushed = 0;  // TS packets handed over, whole or split, refused or not
  std::uint64_t bound = 0;          // what could be counted lost so far
  std::size_t fed = 0;
  while (fed < length) {
    if (random.next() % 3 == 0) {
      while (read < accepted.size()) {
        const int n = input.Read(out.data(), static_cast<int>(out.size()));
        FUZZ_CHECK(n > 0 && read + static_cast<std::size_t>(n) <= accepted.size());
        FUZZ_CHECK(std::equal(out.begin(), out.begin() + n, accepted.begin() + read));
        read += static_cast<std::size_t>(n);
      }
    }
    std::size_t piece = std::min(random.piece(), length - fed);
    const std::uint8_t* p = stream + fed;
    const std::uint64_t restartsBefore = counter.restarts();
    const bool fits = accepted.size() - read + piece <= capacity;
    const bool took = input.Push(p, piece);
    FUZZ_CHECK(took == fits);
    if (took) {
      counter.OnAccepted(p, piece);
      accepted.insert(accepted.end(), p, p + piece);
    } else {
      counter.OnRefused(p, piece);
    }
    fed += piece;
    const std::uint64_t piecePackets = piece / kTs + 2;
    packetsPushed += piecePackets;
    std::uint32_t total = 0;
    const std::uint64_t lost = get(counter, &total);
    std::uint32_t inputLost = 0, inputTotal = 0;
    input.GetLostPackets(&inputLost, &inputTotal);
    FUZZ_CHECK(inputLost == lost && inputTotal == total);
    FUZZ_CHECK(total >= lastTotal);
    FUZZ_CHECK(total <= packetsPushed);
    if (lost < lastLost) {
      FUZZ_CHECK(counter.restarts() > restartsBefore);
      FUZZ_CHECK(lastLost - lost <= 15 * std::min<std::uint64_t>(packetsPushed, 8192));
    }
    // An outage is sized by the stream's packet rate, learnt over at least a
    // second of its clock, times an interval of at most 2 s.
    bound += 16 * piecePackets + 2 * piecePackets * std::uint64_t{total};
    FUZZ_CHECK(lost <= bound);
    lastLost = lost;
    lastTotal = total;
  }

  if (cleanShape(stream, length)) {
    LostPacketCounter twice;
    twice.OnAccepted(stream, length);
    if (get(twice) == 0 && twice.restarts() == 0) {
      twice.OnAccepted(stream, length);
      if (twice.restarts() > 0) FUZZ_CHECK(get(twice) == 0);
    }
  }
  return 0;
}
