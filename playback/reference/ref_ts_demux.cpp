#include "ref_ts_demux.h"

#include <algorithm>
#include <cstring>

namespace orva_ref {

namespace {
constexpr std::size_t kTsPacket = 188;
constexpr std::uint8_t kSync = 0x47;
constexpr int kNullPid = 0x1FFF;
constexpr int kPatPid = 0;
constexpr std::size_t kPesStart = 6;   // start code, stream id, PES_packet_length
constexpr std::size_t kPesHeader = 9;  // ... and the two flag bytes and the header length
constexpr std::size_t kMaxSection = 4096;

// MPEG-2 CRC-32 over a whole section, its CRC included: 0 when intact.
std::uint32_t SectionCrc(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

std::int64_t ReadTimestamp(const std::uint8_t* p) {
  return (static_cast<std::int64_t>((p[0] >> 1) & 0x07) << 30) |
         (static_cast<std::int64_t>(p[1]) << 22) | (static_cast<std::int64_t>(p[2] >> 1) << 15) |
         (static_cast<std::int64_t>(p[3]) << 7) | (p[4] >> 1);
}

// Stream ids whose PES have no optional header (ISO 13818-1, 2.4.3.7).
bool HasOptionalHeader(std::uint8_t stream_id) {
  switch (stream_id) {
    case 0xBC:  // program stream map
    case 0xBE:  // padding
    case 0xBF:  // private stream 2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
      return false;
    default:
      return true;
  }
}

// True when the adaptation field of length `length` at `field` (its first
// byte, the flags) holds stuffing: bytes that no flag asks for, or no flag
// at all. A field with only a PCR is not stuffing; one with a PCR and
// stuffing does not count either (a muxer may pad to place a PCR in time).
bool AdaptationStuffed(const std::uint8_t* field, std::size_t length) {
  if (length == 0) return true;  // the length byte alone: one byte of stuffing
  const std::uint8_t flags = field[0];
  if (flags == 0) return true;
  if (flags & 0x10) return false;
  std::size_t used = 1;
  if (flags & 0x08) used += 6;                                   // OPCR
  if (flags & 0x04) used += 1;                                   // splice countdown
  if ((flags & 0x02) && used < length) used += 1 + field[used];  // private data
  if ((flags & 0x01) && used < length) used += 1 + field[used];  // extension
  return length > used;
}
}  // namespace

void TsDemuxer::Feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (partial_size_ > 0) {
      const std::size_t take = std::min(kTsPacket - partial_size_, size);
      std::memcpy(partial_.data() + partial_size_, data, take);
      partial_size_ += take;
      data += take;
      size -= take;
      if (partial_size_ < kTsPacket) return;
      partial_size_ = 0;
      Packet(partial_.data(), offset_);
      offset_ += kTsPacket;
      continue;
    }
    if (data[0] != kSync) {
      // Out of step: skip to the next sync byte.
      const auto* next = static_cast<const std::uint8_t*>(std::memchr(data, kSync, size));
      const std::size_t skip = next == nullptr ? size : static_cast<std::size_t>(next - data);
      skipped_ += skip;
      offset_ += skip;
      data += skip;
      size -= skip;
      continue;
    }
    if (size < kTsPacket) {
      std::memcpy(partial_.data(), data, size);
      partial_size_ = size;
      return;
    }
    Packet(data, offset_);
    offset_ += kTsPacket;
    data += kTsPacket;
    size -= kTsPacket;
  }
}

void TsDemuxer::Finish() {
  packet_end_ = offset_;
  for (auto& [pid, pes] : pes_) {
    if (pes.active && !pes.handed) Emit(&pes, pid, false);
    pes.active = false;
  }
}

bool TsDemuxer::Pop(PesUnit* unit) {
  if (ready_.empty()) return false;
  *unit = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

EndSignal TsDemuxer::end_signal(int pid) const {
  auto it = pes_.find(pid);
  return it == pes_.end() ? EndSignal::kUnconfirmed : it->second.signal;
}

bool TsDemuxer::length_refuted(int pid) const {
  auto it = pes_.find(pid);
  return it != pes_.end() && it->second.length_refuted;
}

void TsDemuxer::Packet(const std::uint8_t* p, std::uint64_t offset) {
  packet_end_ = offset + kTsPacket;
  const bool damaged = (p[1] & 0x80) != 0;
  const bool start = (p[1] & 0x40) != 0;
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  const int control = (p[3] >> 4) & 0x3;
  const int cc = p[3] & 0x0F;
  if (pid == kNullPid) return;
  std::size_t at = 4;
  bool stuffed = false;
  bool discontinuity = false;
  bool random_access = false;
  if (control & 0x2) {
    const std::size_t length = p[4];
    if (length > kTsPacket - 5) return;  // malformed
    at = 5 + length;
    stuffed = AdaptationStuffed(p + 5, length);
    if (length > 0) {
      discontinuity = (p[5] & 0x80) != 0;
      random_access = (p[5] & 0x40) != 0;
    }
  }
  // Without payload the counter does not advance and no PES goes on.
  if ((control & 0x1) == 0 || at >= kTsPacket) return;
  const std::uint8_t* payload = p + at;
  const std::size_t size = kTsPacket - at;
  if (pid == kPatPid || pid == pmt_pid_) {
    SectionPacket(pid, payload, size, start, cc);
    return;
  }
  auto it = pes_.find(pid);
  if (it == pes_.end()) return;  // not a stream of the program
  Pes* pes = &it->second;
  bool lost = false;
  if (pes->last_cc >= 0 && !discontinuity) {
    if (cc == pes->last_cc) return;  // a duplicate packet
    lost = cc != ((pes->last_cc + 1) & 0x0F);
  }
  pes->last_cc = cc;
  PesPacket(pes, pid, payload, size, start, stuffed, random_access, damaged, lost, offset);
}

void TsDemuxer::SectionPacket(int pid, const std::uint8_t* payload, std::size_t size, bool start,
                              int cc) {
  Section& section = sections_[pid];
  if (section.last_cc >= 0 && cc != ((section.last_cc + 1) & 0x0F)) section.data.clear();
  section.last_cc = cc;
  if (start) {
    const std::size_t pointer = payload[0];
    if (1 + pointer > size) return;
    if (!section.data.empty()) {
      section.data.insert(section.data.end(), payload + 1, payload + 1 + pointer);
    }
    // Whatever ends before the pointer completes the section before; the
    // new one starts after it.
    std::vector<std::uint8_t> before;
    before.swap(section.data);
    while (before.size() >= 3) {
      const std::size_t length = 3 + (((before[1] & 0x0F) << 8) | before[2]);
      if (before.size() < length) break;
      Table(pid, std::vector<std::uint8_t>(before.begin(), before.begin() + length));
      before.erase(before.begin(), before.begin() + length);
    }
    section.data.assign(payload + 1 + pointer, payload + size);
  } else {
    if (section.data.empty()) return;
    section.data.insert(section.data.end(), payload, payload + size);
  }
  while (section.data.size() >= 3 && section.data[0] != 0xFF) {
    const std::size_t length = 3 + (((section.data[1] & 0x0F) << 8) | section.data[2]);
    if (length > kMaxSection) {
      section.data.clear();
      return;
    }
    if (section.data.size() < length) return;
    Table(pid, std::vector<std::uint8_t>(section.data.begin(), section.data.begin() + length));
    section.data.erase(section.data.begin(), section.data.begin() + length);
  }
  if (!section.data.empty() && section.data[0] == 0xFF) section.data.clear();  // stuffing
}

void TsDemuxer::Table(int pid, const std::vector<std::uint8_t>& s) {
  if (s.size() < 12 || SectionCrc(s.data(), s.size()) != 0) return;
  const std::size_t end = s.size() - 4;  // before the CRC
  if (pid == kPatPid && s[0] == 0x00) {
    if (pmt_pid_ >= 0) return;
    for (std::size_t at = 8; at + 4 <= end; at += 4) {
      const int program = (s[at] << 8) | s[at + 1];
      if (program == 0) continue;  // the network information table
      pmt_pid_ = ((s[at + 2] & 0x1F) << 8) | s[at + 3];
      return;
    }
    return;
  }
  if (pid != pmt_pid_ || s[0] != 0x02 || tables_known_) return;
  // Later versions of the PMT are not followed: the streams stay those of
  // the first one.
  std::size_t at = 12 + (((s[10] & 0x0F) << 8) | s[11]);
  while (at + 5 <= end) {
    TsStream stream;
    stream.stream_type = s[at];
    stream.pid = ((s[at + 1] & 0x1F) << 8) | s[at + 2];
    at += 5 + (((s[at + 3] & 0x0F) << 8) | s[at + 4]);
    if (pes_.count(stream.pid) != 0 || stream.pid == kPatPid || stream.pid == pmt_pid_) continue;
    streams_.push_back(stream);
    pes_[stream.pid];
  }
  tables_known_ = true;
}

void TsDemuxer::PesPacket(Pes* pes, int pid, const std::uint8_t* payload, std::size_t size,
                          bool start, bool stuffed, bool random_access, bool damaged, bool lost,
                          std::uint64_t offset) {
  // The packet before this one was stuffed: a start confirms that stuffing
  // ends a PES, data that goes on contradicts it for good. After a loss
  // nothing is judged (the packet between may have started a PES), nor by a
  // packet flagged damaged.
  if (pes->last_judged && pes->last_stuffed && !lost && !damaged) {
    if (!start) {
      pes->signal = EndSignal::kNextStart;
    } else if (pes->signal == EndSignal::kUnconfirmed) {
      pes->signal = EndSignal::kStuffing;
    }
  }
  // Packets missing before a start belong to the PES before it.
  if (lost && pes->active && !pes->handed) pes->lossy = true;
  pes->last_stuffed = stuffed;
  pes->last_judged = true;
  if (start) {
    if (pes->active && !pes->handed) Emit(pes, pid, false);
    pes->active = true;
    pes->handed = false;
    pes->by_length = false;
    pes->lossy = false;
    pes->raw.assign(payload, payload + size);
    pes->unit = PesUnit{};
    pes->unit.pid = pid;
    pes->unit.pos = offset;
    pes->unit.random_access = random_access;
    pes->unit.corrupt = damaged;
  } else {
    if (!pes->active) return;  // joined inside a PES: wait for a start
    if (pes->handed) {
      // Data beyond the length the header gave: that length was wrong.
      if (pes->by_length && !lost) pes->length_refuted = true;
      return;
    }
    if (damaged) pes->unit.corrupt = true;
    pes->raw.insert(pes->raw.end(), payload, payload + size);
  }
  std::size_t length = 0;
  if (pes->raw.size() >= kPesStart) {
    if (pes->raw[0] != 0 || pes->raw[1] != 0 || pes->raw[2] != 1) {
      pes->active = false;  // not a PES: nothing to hand out until the next start
      pes->raw.clear();
      return;
    }
    length = pes->length_refuted ? 0 : (pes->raw[4] << 8) | pes->raw[5];
    if (length > 0 && pes->raw.size() >= kPesStart + length) {
      pes->raw.resize(kPesStart + length);
      pes->by_length = true;
      Emit(pes, pid, true);
      return;
    }
  }
  // A length, where there is one, says more than stuffing: some muxers
  // stuff a packet before the last (and are caught at it here).
  if (length == 0 && pes->signal != EndSignal::kNextStart && stuffed && !start) {
    Emit(pes, pid, true);
  }
}

void TsDemuxer::Emit(Pes* pes, int pid, bool early) {
  pes->handed = true;
  std::vector<std::uint8_t>& raw = pes->raw;
  PesUnit& unit = pes->unit;
  if (raw.size() < kPesStart) return;
  const std::size_t length = (raw[4] << 8) | raw[5];
  std::size_t header = kPesStart;
  if (HasOptionalHeader(raw[3])) {
    if (raw.size() < kPesHeader || raw.size() < kPesHeader + raw[8]) return;  // header cut off
    const std::uint8_t flags = raw[7];
    const std::size_t header_length = raw[8];
    header = kPesHeader + header_length;
    if ((flags & 0x80) && header_length >= 5) {
      unit.pts = ReadTimestamp(&raw[9]);
      unit.dts = unit.pts;
      if ((flags & 0x40) && header_length >= 10) unit.dts = ReadTimestamp(&raw[14]);
    }
  }
  if (length > 0 && raw.size() != kPesStart + length) {
    unit.corrupt = true;
    // Ended short of its length with nothing lost: the length was wrong.
    if (!pes->lossy && raw.size() < kPesStart + length) pes->length_refuted = true;
  }
  if (pes->lossy) unit.corrupt = true;
  unit.early = early;
  unit.pid = pid;
  unit.end = packet_end_;
  unit.payload.assign(raw.begin() + static_cast<std::ptrdiff_t>(header), raw.end());
  raw.clear();
  if (!unit.payload.empty()) ready_.push_back(std::move(unit));
  unit = PesUnit{};
}

}  // namespace orva_ref
