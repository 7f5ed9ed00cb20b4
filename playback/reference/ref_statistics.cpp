#include "ref_statistics.h"

#include <algorithm>
#include <cmath>

#include "orva_reference.h"

namespace orva_ref {

namespace {
constexpr std::size_t kTsPacket = ORVA_REF_TS_PACKET;
constexpr std::uint8_t kSync = 0x47;
constexpr int kNullPid = 0x1FFF;
constexpr int kPatPid = 0;
// Data seen without finding three sync bytes in a row means "not TS".
constexpr std::size_t kDetectLimit = 16 * kTsPacket;
constexpr int kSyncRun = 3;

// The PCR clock (orva_reference.h, "Lost packets").
constexpr std::int64_t kTicksPerMs = 27000;
constexpr std::int64_t kPcrWrap = (std::int64_t{1} << 33) * 300;
constexpr std::int64_t kPcrJumpTicks = std::int64_t{ORVA_REF_JUMP_FORWARD_MS} * kTicksPerMs;
constexpr double kOutageIntervals = ORVA_REF_OUTAGE_PCR_INTERVALS;
constexpr double kRateWindowTicks = 4000.0 * kTicksPerMs;  // halved beyond this
constexpr double kRateKnownTicks = 1000.0 * kTicksPerMs;   // needed before estimating
// The longest PCR spacing MPEG-TS allows.
constexpr double kMaxPcrSpacingTicks = 100.0 * kTicksPerMs;

bool SyncRunAt(const std::vector<std::uint8_t>& data, std::size_t offset) {
  for (int i = 0; i < kSyncRun; ++i) {
    std::size_t at = offset + i * kTsPacket;
    if (at >= data.size() || data[at] != kSync) return false;
  }
  return true;
}

std::uint32_t Clamp32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

int PidOf(const std::uint8_t* packet) { return ((packet[1] & 0x1F) << 8) | packet[2]; }

// Offset of the payload in a TS packet, kTsPacket when there is none.
std::size_t PayloadStart(const std::uint8_t* packet) {
  const int control = (packet[3] >> 4) & 0x3;
  if ((control & 0x1) == 0) return kTsPacket;
  if ((control & 0x2) == 0) return 4;
  return std::min<std::size_t>(5 + packet[4], kTsPacket);
}

// The PCR of a packet's adaptation field, -1 when it carries none.
std::int64_t PcrOf(const std::uint8_t* packet) {
  if ((packet[3] & 0x20) == 0 || packet[4] < 7 || (packet[5] & 0x10) == 0) return -1;
  const std::int64_t base = (std::int64_t{packet[6]} << 25) | (std::int64_t{packet[7]} << 17) |
                            (std::int64_t{packet[8]} << 9) | (std::int64_t{packet[9]} << 1) |
                            (packet[10] >> 7);
  const std::int64_t extension = ((packet[10] & 0x1) << 8) | packet[11];
  return base * 300 + extension;
}
}  // namespace

LostPacketCounter::LostPacketCounter() {
  ForgetCounters();
  version_.fill(-1);
  watched_.set(kPatPid);
}

void LostPacketCounter::OnAccepted(const std::uint8_t* data, std::size_t length) {
  accepted_ += length;
  if (kind_ == Kind::kTs) {
    Parse(data, length, accepted_ - length);
    return;
  }
  if (kind_ == Kind::kOther) {
    ++total_;
    return;
  }
  pending_bytes_.insert(pending_bytes_.end(), data, data + length);
  ++undecided_calls_;
  Detect();
  if (kind_ == Kind::kTs) {
    std::vector<std::uint8_t> seen;
    seen.swap(pending_bytes_);
    Parse(seen.data(), seen.size(), accepted_ - seen.size());
  } else if (kind_ == Kind::kOther) {
    // Calls made while the kind was still open count now.
    total_ += undecided_calls_;
    undecided_calls_ = 0;
  }
}

void LostPacketCounter::OnRefused(const std::uint8_t* data, std::size_t length) {
  if (kind_ == Kind::kUnknown && length >= kTsPacket && data[0] == kSync) {
    // Nothing accepted yet: judge by the refused data itself.
    kind_ = (length < 2 * kTsPacket || data[kTsPacket] == kSync) ? Kind::kTs : Kind::kOther;
  }
  if (kind_ == Kind::kTs) {
    std::uint64_t packets = (length + kTsPacket - 1) / kTsPacket;
    lost_ += packets + pending_;
    pending_ = 0;
    total_ += packets;
    // The gap the refusal leaves must not be counted again by the counters
    // nor by the clock.
    pending_bytes_.clear();
    partial_size_ = 0;
    ForgetCounters();
    ForgetClock();
  } else {
    ++lost_;
    ++total_;
  }
}

void LostPacketCounter::Get(std::uint32_t* lost, std::uint32_t* total) const {
  // What the counters show missing since the last PCR counts at once; a
  // restart found at the next PCR takes it back.
  *lost = Clamp32(lost_ + pending_);
  *total = Clamp32(total_);
}

void LostPacketCounter::Reset() {
  lost_ = 0;
  pending_ = 0;
  total_ = 0;
}

bool LostPacketCounter::DiscontinuityIn(std::uint64_t from, std::uint64_t to) const {
  const std::size_t kept = std::min(mark_count_, marks_.size());
  for (std::size_t i = 0; i < kept; ++i) {
    if (marks_[i] > from && marks_[i] <= to) return true;
  }
  return false;
}

void LostPacketCounter::Detect() {
  std::size_t limit = std::min(pending_bytes_.size(), kTsPacket);
  for (std::size_t offset = 0; offset < limit; ++offset) {
    if (SyncRunAt(pending_bytes_, offset)) {
      kind_ = Kind::kTs;
      pending_bytes_.erase(pending_bytes_.begin(), pending_bytes_.begin() + offset);
      return;
    }
  }
  if (pending_bytes_.size() >= kDetectLimit) {
    kind_ = Kind::kOther;
    pending_bytes_.clear();
    pending_bytes_.shrink_to_fit();
  }
}

void LostPacketCounter::Parse(const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
  std::size_t pos = 0;
  if (partial_size_ > 0) {
    const std::size_t n = std::min(kTsPacket - partial_size_, length);
    std::copy(data, data + n, partial_.begin() + partial_size_);
    partial_size_ += n;
    pos = n;
    if (partial_size_ < kTsPacket) return;
    CountPacket(partial_.data(), partial_offset_);
    partial_size_ = 0;
  }
  while (pos < length) {
    if (data[pos] != kSync) {
      // Lost sync: skip to the next sync byte.
      ++pos;
      continue;
    }
    if (length - pos < kTsPacket) {
      partial_size_ = length - pos;
      partial_offset_ = offset + pos;
      std::copy(data + pos, data + length, partial_.begin());
      return;
    }
    CountPacket(data + pos, offset + pos);
    pos += kTsPacket;
  }
}

inline void LostPacketCounter::CountPacket(const std::uint8_t* packet, std::uint64_t offset) {
  ++total_;
  // Nearly every packet: no error flag, payload only, the counter its PID
  // expects (never so for the null PID, a PID not seen yet or a table PID).
  const int pid = PidOf(packet);
  const int flags = packet[3];
  if ((packet[1] & 0x80) == 0 && (flags & 0x30) == 0x10 && (flags & 0x0F) == next_counter_[pid]) {
    next_counter_[pid] = static_cast<std::int8_t>((flags + 1) & 0x0F);
    return;
  }
  CountUnusualPacket(packet, offset);
}

void LostPacketCounter::CountUnusualPacket(const std::uint8_t* packet, std::uint64_t offset) {
  const int pid = PidOf(packet);
  if (pid == kNullPid) return;
  if (packet[1] & 0x80) {
    // Transport error indicator: the packet arrived damaged.
    ++lost_;
    return;
  }
  const int control = (packet[3] >> 4) & 0x3;
  const bool has_payload = (control & 0x1) != 0;
  const bool discontinuity = (control & 0x2) && packet[4] > 0 && (packet[5] & 0x80);
  if (discontinuity && next_counter_[pid] != kNoCounter) {
    marks_[mark_count_ % marks_.size()] = offset;
    ++mark_count_;
  }
  if (watched_.test(pid) && has_payload && (packet[1] & 0x40)) OnTable(pid, packet);
  CheckCounter(pid, packet[3] & 0x0F, has_payload, discontinuity);
  if (pid == pcr_pid_ || pcr_pid_ < 0) {
    const std::int64_t pcr = PcrOf(packet);
    if (pcr >= 0) {
      pcr_pid_ = pid;
      // A new time base: its first PCR starts the clock again.
      if (discontinuity) ForgetClock();
      OnPcr(pcr);
    }
  }
}

void LostPacketCounter::CheckCounter(int pid, int counter, bool has_payload, bool discontinuity) {
  const std::int8_t watch = watched_.test(pid) ? kWatched : 0;
  const std::int8_t next = next_counter_[pid];
  if (next == kNoCounter || discontinuity) {
    next_counter_[pid] = static_cast<std::int8_t>(((counter + 1) & 0x0F) | watch);
    return;
  }
  // The counter moves only with payload; a repeated counter is a duplicate,
  // or the end of a loss of 16n-1 packets, which only the clock can tell.
  const int expected = next & 0x0F;
  if (!has_payload) return;
  if (counter == ((expected - 1) & 0x0F)) {
    repeated_ = true;
    return;
  }
  pending_ += static_cast<unsigned>((counter - expected) & 0x0F);
  next_counter_[pid] = static_cast<std::int8_t>(((counter + 1) & 0x0F) | watch);
}

void LostPacketCounter::OnTable(int pid, const std::uint8_t* packet) {
  const std::size_t start = PayloadStart(packet);
  if (start >= kTsPacket) return;
  const std::size_t section = start + 1 + packet[start];  // after the pointer field
  if (section + 12 > kTsPacket) return;
  const std::uint8_t* s = packet + section;
  const int table_id = s[0];
  if ((pid == kPatPid) != (table_id == 0x00)) return;
  if (table_id != 0x00 && table_id != 0x02) return;
  if ((s[5] & 0x01) == 0) return;  // not yet applicable
  const auto version = static_cast<std::int8_t>((s[5] >> 1) & 0x1F);
  if (version_[pid] >= 0 && version_[pid] != version) Restart();
  version_[pid] = version;
  const std::size_t section_length = ((s[1] & 0x0F) << 8) | s[2];
  if (table_id == 0x02) {
    pcr_pid_ = ((s[8] & 0x1F) << 8) | s[9];
    return;
  }
  // PAT: every program's PMT PID is watched from now on.
  const std::size_t end = std::min(section + 3 + section_length - 4, kTsPacket);
  for (std::size_t at = section + 8; at + 4 <= end; at += 4) {
    const int program = (packet[at] << 8) | packet[at + 1];
    const int pmt = ((packet[at + 2] & 0x1F) << 8) | packet[at + 3];
    if (program == 0 || watched_.test(pmt)) continue;
    watched_.set(pmt);
    if (next_counter_[pmt] != kNoCounter) next_counter_[pmt] |= kWatched;
  }
}

void LostPacketCounter::OnPcr(std::int64_t pcr) {
  const std::uint64_t packets = total_ - packets_at_pcr_;
  if (!have_pcr_) {
    lost_ += pending_;
    pending_ = 0;
    have_pcr_ = true;
    last_pcr_ = pcr;
    packets_at_pcr_ = total_;
    return;
  }
  std::int64_t ticks = ((pcr - last_pcr_) % kPcrWrap + kPcrWrap) % kPcrWrap;
  if (ticks > kPcrWrap / 2) ticks -= kPcrWrap;
  if (ticks == 0) return;
  if (ticks < 0 || ticks > kPcrJumpTicks) {
    // The source's clock jumped: a restart, whose new counters are no loss.
    Restart();
    have_pcr_ = true;
    last_pcr_ = pcr;
    packets_at_pcr_ = total_;
    return;
  }
  const double interval = static_cast<double>(ticks);
  std::uint64_t lost = pending_;
  const bool gap_seen = pending_ > 0 || repeated_;
  repeated_ = false;
  bool outage = false;
  if (usual_interval_ > 0 && interval > kOutageIntervals * usual_interval_ &&
      rate_ticks_ >= kRateKnownTicks) {
    // An outage: the counters see at most 15 packets per PID of it, the
    // clock sees all of it. When as many packets of every PID went as a
    // multiple of 16, the counters see nothing at all; a PCR interval
    // longer than any a stream may have that holds less than half of what
    // its rate puts into it lost them all the same.
    const double expected = rate_packets_ / rate_ticks_ * interval;
    const double got = static_cast<double>(packets);
    outage = gap_seen || (interval > kMaxPcrSpacingTicks && 2 * got < expected);
    const double missing = std::round(expected - got);
    if (outage && missing > static_cast<double>(lost)) lost = static_cast<std::uint64_t>(missing);
  }
  if (!gap_seen && !outage) {
    rate_packets_ += static_cast<double>(packets);
    rate_ticks_ += interval;
    if (rate_ticks_ > kRateWindowTicks) {
      rate_packets_ /= 2;
      rate_ticks_ /= 2;
    }
    usual_interval_ =
        usual_interval_ == 0 ? interval : usual_interval_ + (interval - usual_interval_) / 8;
  }
  lost_ += lost;
  pending_ = 0;
  last_pcr_ = pcr;
  packets_at_pcr_ = total_;
}

void LostPacketCounter::Restart() {
  ++restarts_;
  pending_ = 0;
  ForgetCounters();
  ForgetClock();
  version_.fill(-1);
}

void LostPacketCounter::ForgetCounters() { next_counter_.fill(kNoCounter); }

void LostPacketCounter::ForgetClock() {
  lost_ += pending_;
  pending_ = 0;
  repeated_ = false;
  have_pcr_ = false;
}

}  // namespace orva_ref
