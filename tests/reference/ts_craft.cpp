/*
 * Builds transport stream bytes by hand and reads such streams back far enough to tell how they
 * were laid out. Pes writes a header and payload, Packetize cuts that into 188-byte packets, and
 * Tables makes the two packets that announce the PIDs. Relayout takes two passes: the first
 * gathers the video PES of a stream, the second copies the other packets and sends the gathered
 * PES through Packetize again. What passes from one PES to the next is the continuity counter,
 * which the caller owns. Streams must start on a packet boundary, since nothing searches for the
 * sync byte.
 */
#include "ts_craft.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace tscraft {

namespace {

// The CRC of MPEG sections: it starts from all ones, takes each byte from its high bit down and
// has no final inversion. A reader that runs it over the section and its four CRC bytes gets 0.
std::uint32_t Crc(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// One packet holding a whole section.
std::vector<std::uint8_t> SectionPacket(int pid, std::vector<std::uint8_t> section) {
  // Computed before the four bytes are appended, high byte first, so it covers the section alone.
  // The section's own length field must already count them.
  const std::uint32_t crc = Crc(section.data(), section.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    section.push_back(static_cast<std::uint8_t>(crc >> shift));
  // Filling with 0xFF first leaves valid stuffing after the section. With the 4-byte header and
  // the pointer field, 183 bytes remain for the section and its CRC.
  std::vector<std::uint8_t> p(kTs, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<std::uint8_t>(0x40 | (pid >> 8));
  p[2] = static_cast<std::uint8_t>(pid);
  // Payload only, with continuity counter 0, so repeated tables would carry the same counter.
  p[3] = 0x10;
  p[4] = 0;  // pointer field
  std::copy(section.begin(), section.end(), p.begin() + 5);
  return p;
}

// Spreads a 33-bit timestamp over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit of 1
// after the groups of 3 and 7. 90000 with prefix 2 gives 21 00 05 BF 21 in hex.
void PutTimestamp(std::vector<std::uint8_t>* out, int prefix, std::int64_t ts) {
  out->push_back(static_cast<std::uint8_t>((prefix << 4) | (((ts >> 30) & 7) << 1) | 1));
  out->push_back(static_cast<std::uint8_t>(ts >> 22));
  out->push_back(static_cast<std::uint8_t>(((ts >> 14) & 0xFE) | 1));
  out->push_back(static_cast<std::uint8_t>(ts >> 7));
  out->push_back(static_cast<std::uint8_t>(((ts << 1) & 0xFE) | 1));
}

// Offset of the payload in the packet, or kTs when it has none. The cap at kTs keeps a too large
// adaptation field length from pointing past the packet.
std::size_t PayloadAt(const std::uint8_t* p) {
  const int control = (p[3] >> 4) & 3;
  if ((control & 1) == 0) return kTs;
  return (control & 2) ? std::min<std::size_t>(kTs, 5u + p[4]) : 4;
}

int PidOf(const std::uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

// Tells stuffing from an adaptation field that is there for its flags. Length 0 is one byte of
// padding; a lone random access flag has length 1 and does not count, but does with more bytes
// behind it. A packet with a PCR is never reported as stuffed, even if padding follows the PCR.
bool Stuffed(const std::uint8_t* p) {
  if (((p[3] >> 4) & 2) == 0) return false;
  const int length = p[4];
  if (length == 0) return true;
  if (p[5] & 0x10) return false;  // with a PCR
  return p[5] == 0 || length > 1;
}

}  // namespace

std::vector<std::uint8_t> Tables(int video_pid, int video_type, int audio_pid, int audio_type) {
  // The length byte 13 counts what follows it: 9 more bytes here and the 4 of the CRC.
  std::vector<std::uint8_t> pat = {0x00,
                                   0xB0,
                                   13,
                                   0x00,
                                   0x01,
                                   0xC1,
                                   0x00,
                                   0x00,
                                   0x00,
                                   0x01,
                                   static_cast<std::uint8_t>(0xE0 | (kPmtPid >> 8)),
                                   static_cast<std::uint8_t>(kPmtPid)};
  // The third byte is a placeholder until the streams are added. The video PID is also named as
  // the PCR PID.
  std::vector<std::uint8_t> pmt = {0x02,
                                   0xB0,
                                   0,
                                   0x00,
                                   0x01,
                                   0xC1,
                                   0x00,
                                   0x00,
                                   static_cast<std::uint8_t>(0xE0 | (video_pid >> 8)),
                                   static_cast<std::uint8_t>(video_pid),
                                   0xF0,
                                   0x00};
  auto add = [&](int type, int pid) {
    pmt.insert(pmt.end(),
               {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(0xE0 | (pid >> 8)),
                static_cast<std::uint8_t>(pid), 0xF0, 0x00});
  };
  add(video_type, video_pid);
  if (audio_pid >= 0) add(audio_type, audio_pid);
  // The length leaves out the first 3 bytes but counts the CRC still to come: 17 bytes with video
  // alone give 18, 22 with audio give 23.
  pmt[2] = static_cast<std::uint8_t>(pmt.size() + 4 - 3);
  std::vector<std::uint8_t> out = SectionPacket(0, pat);
  const std::vector<std::uint8_t> second = SectionPacket(kPmtPid, pmt);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

std::vector<std::uint8_t> Pes(std::uint8_t stream_id, std::int64_t pts, std::int64_t dts,
                              const std::vector<std::uint8_t>& payload, const Layout& layout) {
  std::vector<std::uint8_t> header;
  // A DTS equal to the PTS is left out, which changes the flags, the header length and the PTS
  // prefix (3 with a DTS, 2 without).
  const bool both = dts != pts;
  header.push_back(0x80);
  header.push_back(both ? 0xC0 : 0x80);
  header.push_back(static_cast<std::uint8_t>((both ? 10 : 5) + layout.header_stuffing));
  PutTimestamp(&header, both ? 3 : 2, pts);
  if (both) PutTimestamp(&header, 1, dts);
  header.insert(header.end(), static_cast<std::size_t>(layout.header_stuffing), 0xFF);
  std::vector<std::uint8_t> pes = {0, 0, 1, stream_id, 0, 0};
  // Counts everything after the six fixed bytes. With a PTS, no stuffing and 100 payload bytes it
  // is 3 + 5 + 100 = 108. When it is not written the field stays 0, which means an open length.
  const std::size_t length = header.size() + payload.size();
  if (layout.length && length <= 0xFFFF) {
    pes[4] = static_cast<std::uint8_t>(length >> 8);
    pes[5] = static_cast<std::uint8_t>(length);
  }
  pes.insert(pes.end(), header.begin(), header.end());
  pes.insert(pes.end(), payload.begin(), payload.end());
  return pes;
}

// Each round fixes the size of the adaptation field first and gives the payload what is left of
// the 184 bytes. An empty PES gives no packets and leaves *cc alone.
std::vector<std::uint8_t> Packetize(int pid, std::uint8_t* cc, const std::vector<std::uint8_t>& pes,
                                    const Layout& layout, bool random_access) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  for (std::size_t index = 0; at < pes.size(); ++index) {
    std::uint8_t p[kTs];
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((index == 0 ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<std::uint8_t>(pid);
    std::vector<std::uint8_t> field;  // flags and what they ask for
    if (index == 0 && random_access) field = {0x40};
    const std::size_t left = pes.size() - at;
    // PCRs in the middle of the PES only: never in its last packet.
    if (layout.pcr_every > 0 && index > 0 &&
        index % static_cast<std::size_t>(layout.pcr_every) == 0 && left > 184) {
      // Flags byte and six PCR bytes. The packet index lands in the low part of the 90 kHz base,
      // so the PCR base is twice the index, wrapping after 255; the extension is 0.
      field = {0x10, 0, 0, 0, static_cast<std::uint8_t>(index), 0x7E, 0};
    }
    // Counts the length byte too, so 0 means no adaptation field at all and 1 means a length byte
    // of 0.
    std::size_t total = field.empty() ? 0 : 1 + field.size();  // adaptation field bytes
    if (index == 0 && layout.stuffing == Stuffing::kFirst && left > 184 - total) {
      // Stuffing in front, so that the packets after this one are full.
      const std::size_t first_room = 184 - total;
      // What goes in the first packet is the remainder that full packets cannot take. For 400
      // bytes with the random access flag, total is 2 and the remainder 32, so total grows to 152
      // and 368 bytes are left, exactly two packets.
      std::size_t first = left % 184 == 0 ? 184 : left % 184;
      // The flag's two bytes can leave too little room for the remainder. The excess then moves
      // on, and the last packet gets stuffing as well.
      if (first > first_room) first = first_room;
      total += first_room - first;
    }
    std::size_t room = 184 - total;
    // The last packet grows its adaptation field until the payload ends at byte 188. With 183
    // bytes left, total becomes 1, a single length byte of 0.
    if (left < room) {
      total += room - left;
      room = left;
    }
    // Every packet made here carries payload, so the counter goes up each time, modulo 16.
    p[3] = static_cast<std::uint8_t>((total > 0 ? 0x30 : 0x10) | (*cc & 0x0F));
    *cc = static_cast<std::uint8_t>((*cc + 1) & 0x0F);
    std::size_t w = 4;
    if (total > 0) {
      p[w++] = static_cast<std::uint8_t>(total - 1);
      if (total > 1) {
        // An adaptation field longer than its length byte must begin with a flags byte, even when
        // it is pure stuffing.
        if (field.empty()) field = {0x00};
        for (std::uint8_t b : field) p[w++] = b;
        while (w < 4 + total) p[w++] = 0xFF;
      }
    }
    std::copy(pes.begin() + static_cast<std::ptrdiff_t>(at),
              pes.begin() + static_cast<std::ptrdiff_t>(at + room), p + w);
    at += room;
    out.insert(out.end(), p, p + kTs);
  }
  return out;
}

int VideoPid(const std::vector<std::uint8_t>& ts) {
  for (std::size_t at = 0; at + kTs <= ts.size(); at += kTs) {
    const std::uint8_t* p = &ts[at];
    if ((p[1] & 0x40) == 0) continue;
    const std::size_t pay = PayloadAt(p);
    // The start code and stream id must lie whole in the first packet's payload. PAT and PMT
    // packets fail the test because a section does not begin with 00 00 01.
    if (pay + 4 <= kTs && p[pay] == 0 && p[pay + 1] == 0 && p[pay + 2] == 1 &&
        (p[pay + 3] & 0xF0) == 0xE0) {
      return PidOf(p);
    }
  }
  return -1;
}

std::vector<PesSpan> VideoPesSpans(const std::vector<std::uint8_t>& ts, int video_pid) {
  std::vector<PesSpan> spans;
  for (std::size_t at = 0; at + kTs <= ts.size(); at += kTs) {
    const std::uint8_t* p = &ts[at];
    // Packets without payload belong to no span, so they neither extend one nor count.
    if (PidOf(p) != video_pid || PayloadAt(p) >= kTs) continue;
    if (p[1] & 0x40) {
      PesSpan span;
      span.begin = at;
      const std::size_t pay = PayloadAt(p);
      // False as well when the first packet's payload ends before the length field does.
      span.length = pay + 6 <= kTs && ((p[pay + 4] << 8) | p[pay + 5]) != 0;
      span.first_stuffed = Stuffed(p);
      spans.push_back(span);
    }
    // Payload before the first start belongs to a PES whose beginning is not in the stream.
    if (spans.empty()) continue;
    spans.back().end = at + kTs;
    // Overwritten with each packet, so the value of the last one stays. In a PES of one packet it
    // equals first_stuffed.
    spans.back().last_stuffed = Stuffed(p);
    ++spans.back().packets;
  }
  return spans;
}

std::vector<std::uint8_t> Relayout(const std::vector<std::uint8_t>& ts, int video_pid,
                                   const std::function<Layout(std::size_t)>& layout) {
  // Gather each video PES with the position of its first packet.
  struct Gathered {
    std::vector<std::uint8_t> bytes;
    bool random_access = false;
  };
  std::map<std::size_t, Gathered> at_packet;  // packet index -> PES
  // SIZE_MAX means that no PES has started yet; payload up to then is not gathered.
  std::size_t current = SIZE_MAX;
  for (std::size_t at = 0; at + kTs <= ts.size(); at += kTs) {
    const std::uint8_t* p = &ts[at];
    if (PidOf(p) != video_pid) continue;
    const std::size_t pay = PayloadAt(p);
    if (pay >= kTs) continue;
    if (p[1] & 0x40) {
      current = at / kTs;
      at_packet[current].random_access = ((p[3] >> 4) & 2) && p[4] > 0 && (p[5] & 0x40);
    }
    if (current == SIZE_MAX) continue;
    at_packet[current].bytes.insert(at_packet[current].bytes.end(), p + pay, p + kTs);
  }
  std::vector<std::uint8_t> out;
  // The video counters start over at 0, because the number of packets may differ from the input.
  std::uint8_t cc = 0;
  std::size_t k = 0;
  for (std::size_t at = 0; at + kTs <= ts.size(); at += kTs) {
    const std::uint8_t* p = &ts[at];
    if (PidOf(p) != video_pid) {
      out.insert(out.end(), p, p + kTs);
      continue;
    }
    auto it = at_packet.find(at / kTs);
    // Drops the video packets that start no gathered PES: their payload is already in an earlier
    // entry, or there was none to keep.
    if (it == at_packet.end()) continue;
    // The PES header as written; only the length and the header stuffing change.
    std::vector<std::uint8_t> pes = it->second.bytes;
    const Layout l = layout(k++);
    // Byte 8 counts the header bytes after it, so the payload starts at 9 plus that: 14 with a PTS
    // alone.
    const std::size_t header = 9 + pes[8];
    std::vector<std::uint8_t> rebuilt(pes.begin(),
                                      pes.begin() + static_cast<std::ptrdiff_t>(header));
    // New stuffing goes behind whatever the header already had, and the count must grow with it or
    // readers would take 0xFF bytes for payload.
    rebuilt[8] = static_cast<std::uint8_t>(rebuilt[8] + l.header_stuffing);
    rebuilt.insert(rebuilt.end(), static_cast<std::size_t>(l.header_stuffing), 0xFF);
    rebuilt.insert(rebuilt.end(), pes.begin() + static_cast<std::ptrdiff_t>(header), pes.end());
    const std::size_t length = rebuilt.size() - 6;
    const bool write_length = l.length && length <= 0xFFFF;
    // Zeros are written otherwise, so that a length from the input does not survive a layout
    // without one or a PES that has grown too long.
    rebuilt[4] = write_length ? static_cast<std::uint8_t>(length >> 8) : 0;
    rebuilt[5] = write_length ? static_cast<std::uint8_t>(length) : 0;
    const std::vector<std::uint8_t> packets =
        Packetize(video_pid, &cc, rebuilt, l, it->second.random_access);
    out.insert(out.end(), packets.begin(), packets.end());
  }
  return out;
}

}  // namespace tscraft
