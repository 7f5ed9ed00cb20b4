#include "ref_statistics.h"

#include <algorithm>

#include "orva_reference.h"

namespace orva_ref {

namespace {
constexpr std::size_t kTsPacket = ORVA_REF_TS_PACKET;
constexpr std::uint8_t kSync = 0x47;
constexpr int kNullPid = 0x1FFF;
// Data seen without finding three sync bytes in a row means "not TS".
constexpr std::size_t kDetectLimit = 16 * kTsPacket;
constexpr int kSyncRun = 3;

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
}  // namespace

LostPacketCounter::LostPacketCounter() { ForgetCounters(); }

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
  pending_.insert(pending_.end(), data, data + length);
  ++undecided_calls_;
  Detect();
  if (kind_ == Kind::kTs) {
    std::vector<std::uint8_t> seen;
    seen.swap(pending_);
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
    lost_ += packets;
    total_ += packets;
    // The gap the refusal leaves must not be counted again by the counters.
    pending_.clear();
    partial_size_ = 0;
    ForgetCounters();
  } else {
    ++lost_;
    ++total_;
  }
}

void LostPacketCounter::Get(std::uint32_t* lost, std::uint32_t* total) const {
  *lost = Clamp32(lost_);
  *total = Clamp32(total_);
}

void LostPacketCounter::Reset() {
  lost_ = 0;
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
  std::size_t limit = std::min(pending_.size(), kTsPacket);
  for (std::size_t offset = 0; offset < limit; ++offset) {
    if (SyncRunAt(pending_, offset)) {
      kind_ = Kind::kTs;
      pending_.erase(pending_.begin(), pending_.begin() + offset);
      return;
    }
  }
  if (pending_.size() >= kDetectLimit) {
    kind_ = Kind::kOther;
    pending_.clear();
    pending_.shrink_to_fit();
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
  // Nearly every packet: no error flag, payload only, the counter one past
  // the last of its PID (the null PID never has a last counter).
  const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
  const int last = last_counter_[pid];
  const int flags = packet[3];
  if ((packet[1] & 0x80) == 0 && (flags & 0x30) == 0x10 && last != kNoCounter &&
      (flags & 0x0F) == ((last + 1) & 0x0F)) {
    last_counter_[pid] = static_cast<std::int8_t>(flags & 0x0F);
    return;
  }
  CountUnusualPacket(packet, offset);
}

void LostPacketCounter::CountUnusualPacket(const std::uint8_t* packet, std::uint64_t offset) {
  const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
  if (pid == kNullPid) return;
  if (packet[1] & 0x80) {
    // Transport error indicator: the packet arrived damaged.
    ++lost_;
    return;
  }
  const int control = (packet[3] >> 4) & 0x3;
  const int counter = packet[3] & 0x0F;
  const bool has_payload = (control & 0x1) != 0;
  const bool discontinuity = (control & 0x2) && packet[4] > 0 && (packet[5] & 0x80);
  const int last = last_counter_[pid];
  if (discontinuity && last != kNoCounter) {
    marks_[mark_count_ % marks_.size()] = offset;
    ++mark_count_;
  }
  if (last == kNoCounter || discontinuity) {
    last_counter_[pid] = static_cast<std::int8_t>(counter);
    return;
  }
  // The counter moves only with payload; a repeated counter is a duplicate.
  if (!has_payload || counter == last) return;
  lost_ += static_cast<unsigned>((counter - last - 1) & 0x0F);
  last_counter_[pid] = static_cast<std::int8_t>(counter);
}

void LostPacketCounter::ForgetCounters() { last_counter_.fill(kNoCounter); }

}  // namespace orva_ref
