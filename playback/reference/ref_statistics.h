// Lost-packet statistics of a pushed stream. For MPEG-TS it follows the
// continuity counters of every PID; for other input it counts InputData calls.
// Not synchronised: its owner serialises every call (a stream input calls
// it under its buffer's lock, from the feeding thread and from those that
// query or reset). Once the input is known to be TS, accepted data is parsed
// where it lies; only a packet split across two pushes is copied.
#ifndef ORVA_REF_STATISTICS_H
#define ORVA_REF_STATISTICS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva_ref {

class LostPacketCounter {
 public:
  LostPacketCounter();
  LostPacketCounter(const LostPacketCounter&) = delete;
  LostPacketCounter& operator=(const LostPacketCounter&) = delete;

  // Data the stream buffer accepted, in arrival order.
  void OnAccepted(const std::uint8_t* data, std::size_t length);
  // Data the stream buffer refused: all of it is lost.
  void OnRefused(const std::uint8_t* data, std::size_t length);

  void Get(std::uint32_t* lost, std::uint32_t* total) const;
  void Reset();

  // True when a TS packet with the discontinuity indicator (on a PID seen
  // before) starts in (from, to], in bytes of accepted data: the timestamps
  // after it may belong to a new time base. The last few marks are kept.
  bool DiscontinuityIn(std::uint64_t from, std::uint64_t to) const;

 private:
  enum class Kind { kUnknown, kTs, kOther };
  static constexpr int kNoCounter = -1;

  void Detect();
  // Counts the packets of data[0, length), starting with a partial packet
  // kept from the last call; keeps the partial packet at the end.
  void Parse(const std::uint8_t* data, std::size_t length, std::uint64_t offset);
  void CountPacket(const std::uint8_t* packet, std::uint64_t offset);
  // A packet that is not the common case: flagged damaged, without payload,
  // with an adaptation field, the first of its PID or out of sequence.
  void CountUnusualPacket(const std::uint8_t* packet, std::uint64_t offset);
  void ForgetCounters();

  Kind kind_ = Kind::kUnknown;
  std::vector<std::uint8_t> pending_;        // data seen while the kind is still open
  std::array<std::uint8_t, 188> partial_{};  // a TS packet split across pushes
  std::size_t partial_size_ = 0;
  std::uint64_t partial_offset_ = 0;
  std::uint64_t accepted_ = 0;             // bytes accepted so far
  std::array<std::uint64_t, 16> marks_{};  // offsets of discontinuity indicators
  std::size_t mark_count_ = 0;
  std::array<std::int8_t, 8192> last_counter_{};  // per PID; kNoCounter = none seen yet
  std::uint64_t undecided_calls_ = 0;             // calls before the kind was known
  std::uint64_t lost_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace orva_ref

#endif  // ORVA_REF_STATISTICS_H
