// Lost-packet statistics of a pushed stream. For MPEG-TS it follows the
// continuity counters of every PID, measures the stream's packet rate on its
// PCR clock to size losses the 4-bit counters cannot see, and recognises
// restarts, which count nothing (orva_reference.h, "Lost packets"); for
// other input it counts InputData calls.
// Not synchronised: its owner serialises every call (a stream input calls
// it under its buffer's lock, from the feeding thread and from those that
// query or reset). Once the input is known to be TS, accepted data is parsed
// where it lies; only a packet split across two pushes is copied.
#ifndef ORVA_REF_STATISTICS_H
#define ORVA_REF_STATISTICS_H

#include <array>
#include <bitset>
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

  // Restarts of the source recognised so far (a new table version, a PCR
  // jump); for tests and diagnostics.
  std::uint64_t restarts() const { return restarts_; }

 private:
  enum class Kind { kUnknown, kTs, kOther };
  static constexpr std::int8_t kNoCounter = -1;
  // Added to the expected counter of a PID whose packets are always looked
  // at (tables): no 4-bit counter equals it, so they leave the fast path.
  static constexpr std::int8_t kWatched = 0x10;

  void Detect();
  // Counts the packets of data[0, length), starting with a partial packet
  // kept from the last call; keeps the partial packet at the end.
  void Parse(const std::uint8_t* data, std::size_t length, std::uint64_t offset);
  void CountPacket(const std::uint8_t* packet, std::uint64_t offset);
  // A packet that is not the common case: flagged damaged, without payload,
  // with an adaptation field, the first of its PID, out of sequence or of a
  // table PID.
  void CountUnusualPacket(const std::uint8_t* packet, std::uint64_t offset);
  // The counter step of a packet; adds what it shows missing to pending_.
  void CheckCounter(int pid, int counter, bool has_payload, bool discontinuity);
  // A PAT or PMT section start: a new version is a restart.
  void OnTable(int pid, const std::uint8_t* packet);
  // A PCR of the PCR PID: closes the interval since the last one.
  void OnPcr(std::int64_t pcr);
  // The source started again: nothing pending is lost, every PID and the
  // PCR clock are learnt afresh.
  void Restart();
  void ForgetCounters();
  void ForgetClock();

  Kind kind_ = Kind::kUnknown;
  std::vector<std::uint8_t> pending_bytes_;  // data seen while the kind is still open
  std::array<std::uint8_t, 188> partial_{};  // a TS packet split across pushes
  std::size_t partial_size_ = 0;
  std::uint64_t partial_offset_ = 0;
  std::uint64_t accepted_ = 0;             // bytes accepted so far
  std::array<std::uint64_t, 16> marks_{};  // offsets of discontinuity indicators
  std::size_t mark_count_ = 0;
  // Per PID: the counter its next packet should carry (+kWatched for table
  // PIDs); kNoCounter = none seen yet.
  std::array<std::int8_t, 8192> next_counter_{};
  std::bitset<8192> watched_;                // PAT and PMT PIDs
  std::array<std::int8_t, 8192> version_{};  // table version per PID, -1 none yet
  std::uint64_t undecided_calls_ = 0;        // calls before the kind was known
  std::uint64_t lost_ = 0;                   // settled
  std::uint64_t pending_ = 0;                // seen missing by the counters since the last PCR
  bool repeated_ = false;                    // a counter repeated since the last PCR
  std::uint64_t total_ = 0;
  std::uint64_t restarts_ = 0;

  // The PCR clock: the stream's packet rate on it, the usual PCR spacing.
  int pcr_pid_ = -1;
  bool have_pcr_ = false;
  std::int64_t last_pcr_ = 0;         // 27 MHz
  std::uint64_t packets_at_pcr_ = 0;  // total_ at the last PCR
  double rate_packets_ = 0;           // packets of clean intervals (decaying window)
  double rate_ticks_ = 0;             // and their length in 27 MHz ticks
  double usual_interval_ = 0;         // ticks between two PCRs, smoothed
};

}  // namespace orva_ref

#endif  // ORVA_REF_STATISTICS_H
