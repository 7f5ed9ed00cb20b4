// The live TS path's PES assembly on crafted transport streams: every PES
// comes out whole and once, with its timestamps; it comes out before the
// next PES's first byte exactly when its length or its stuffed last packet
// says it is complete, and a stream whose stuffing was contradicted waits
// for the next start from then on. Losses make a PES corrupt, not lost.
#include "ref_ts_demux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "ts_craft.h"

namespace {

using orva_ref::EndSignal;
using orva_ref::PesUnit;
using orva_ref::TsDemuxer;
using tscraft::kTs;
using tscraft::Layout;
using tscraft::Stuffing;

constexpr int kVideoPid = 0x100;
constexpr std::int64_t kPtsBase = (std::int64_t{1} << 33) - 5 * 3600;  // wraps at PES 5

// A PES's payload: bytes that tell PES and position apart.
std::vector<std::uint8_t> Payload(std::size_t k, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>(k * 31 + i * 7 + i / 251);
  return data;
}

std::int64_t PtsOf(std::size_t k) {
  return (kPtsBase + static_cast<std::int64_t>(k) * 3600) & ((std::int64_t{1} << 33) - 1);
}

struct DemuxCase {
  const char* name;
  std::vector<std::size_t> sizes;  // payload bytes per PES; PES 0 is a key frame
  std::function<Layout(std::size_t)> layout;
  std::vector<int> early;    // per PES: out before the next PES's first byte
  std::vector<int> corrupt;  // per PES: marked corrupt (empty: none)
  EndSignal signal;
  bool length_refuted = false;
  // Changes PES k's bytes (header included) or its packets before they are laid out.
  std::function<void(std::size_t, std::vector<std::uint8_t>*)> edit_pes = nullptr;
  std::function<void(std::size_t, std::vector<std::uint8_t>*)> edit_packets = nullptr;
  // Payload bytes PES k loses (a lost packet).
  std::function<std::size_t(std::size_t)> lost_bytes = nullptr;
};

void PrintTo(const DemuxCase& c, std::ostream* os) { *os << c.name; }

Layout Last(std::size_t) { return Layout{}; }
Layout WithLength(std::size_t) {
  Layout l;
  l.length = true;
  return l;
}
Layout First(std::size_t) {
  Layout l;
  l.stuffing = Stuffing::kFirst;
  return l;
}

// Payload that fills whole packets with a PES header of 14 bytes (PTS only).
constexpr std::size_t kExactFill = 3 * 184 - 14;

void LongerLength(std::size_t k, std::vector<std::uint8_t>* pes) {
  if (k == 1) (*pes)[5] = static_cast<std::uint8_t>((*pes)[5] + 50);
}

void RemovePacket(std::vector<std::uint8_t>* packets, std::size_t index) {
  packets->erase(packets->begin() + static_cast<std::ptrdiff_t>(index * kTs),
                 packets->begin() + static_cast<std::ptrdiff_t>((index + 1) * kTs));
}

const DemuxCase kCases[] = {
    {"StuffedLastPacket",
     {1000, 3000, 100, kExactFill, 2000},
     Last,
     {1, 1, 0, 0, 1},
     {},
     EndSignal::kStuffing},
    {"LengthInEveryPes",
     {1000, 3000, 100, kExactFill, 2000},
     WithLength,
     {1, 1, 1, 1, 1},
     {},
     EndSignal::kStuffing},
    // A PES over 64 KiB carries no length: its stuffing ends it.
    {"LengthTooLargeForTheField",
     {1000, 70000, 2000},
     WithLength,
     {1, 1, 1},
     {},
     EndSignal::kStuffing},
    // 910 bytes leave 4 in the first packet: the PES header spans two packets.
    {"StuffingInFirstPacket",
     {1000, 3000, 100, 910, 2000},
     First,
     {0, 0, 0, 0, 0},
     {},
     EndSignal::kNextStart},
    {"PcrOnlyFieldsMidPes",
     {1000, 3000, 2000},
     [](std::size_t) {
       Layout l;
       l.pcr_every = 2;
       return l;
     },
     {1, 1, 1},
     {},
     EndSignal::kStuffing},
    {"PatternChangesMidStream",
     {1000, 3000, 2000, 1000, 3000, 2000},
     [](std::size_t k) { return k < 3 ? Last(k) : First(k); },
     {1, 1, 1, 0, 0, 0},
     {},
     EndSignal::kNextStart},
    // Lengths are not trusted once one did not hold, and this muxer's
    // stuffing says nothing: the next start ends each PES from then on.
    {"LengthThatDoesNotHold",
     {1000, 3000, 2000, 1500},
     [](std::size_t k) {
       Layout l = First(k);
       l.length = true;
       return l;
     },
     {1, 0, 0, 0},
     {0, 1, 0, 0},
     EndSignal::kNextStart,
     true,
     LongerLength},
    // The stuffed last packet ends the PES whose length promised more.
    {"LengthLongerThanThePes",
     {1000, 3000, 2000, 1500},
     WithLength,
     {1, 1, 1, 1},
     {0, 1, 0, 0},
     EndSignal::kStuffing,
     true,
     LongerLength},
    {"PacketLostMidPes",
     {1000, 3000, 2000},
     Last,
     {1, 1, 1},
     {0, 1, 0},
     EndSignal::kStuffing,
     false,
     nullptr,
     [](std::size_t k, std::vector<std::uint8_t>* packets) {
       if (k == 1) RemovePacket(packets, 5);
     },
     [](std::size_t k) -> std::size_t { return k == 1 ? 184 : 0; }},
    // Its end is gone with the packet: the next start ends it.
    {"LastPacketLost",
     {1000, 3000, 2000},
     Last,
     {1, 0, 1},
     {0, 1, 0},
     EndSignal::kStuffing,
     false,
     nullptr,
     [](std::size_t k, std::vector<std::uint8_t>* packets) {
       if (k == 1) RemovePacket(packets, packets->size() / kTs - 1);
     },
     [](std::size_t k) -> std::size_t { return k == 1 ? (3000 + 14) % 184 : 0; }},
    {"DuplicatePacketDropped",
     {1000, 3000, 2000},
     Last,
     {1, 1, 1},
     {},
     EndSignal::kStuffing,
     false,
     nullptr,
     [](std::size_t k, std::vector<std::uint8_t>* packets) {
       if (k != 1) return;
       const std::vector<std::uint8_t> copy(packets->begin() + 4 * kTs, packets->begin() + 5 * kTs);
       packets->insert(packets->begin() + 5 * kTs, copy.begin(), copy.end());
     }},
    {"TransportErrorFlag",
     {1000, 3000, 2000},
     Last,
     {1, 1, 1},
     {0, 1, 0},
     EndSignal::kStuffing,
     false,
     nullptr,
     [](std::size_t k, std::vector<std::uint8_t>* packets) {
       if (k == 1) (*packets)[6 * kTs + 1] |= 0x80;
     }},
};

struct Built {
  std::vector<std::uint8_t> ts;
  std::vector<std::size_t> ends;  // byte offset after each PES's last packet
};

Built Build(const DemuxCase& c) {
  Built b;
  b.ts = tscraft::Tables(kVideoPid, 0x1B);
  std::uint8_t cc = 0;
  for (std::size_t k = 0; k < c.sizes.size(); ++k) {
    const Layout layout = c.layout(k);
    std::vector<std::uint8_t> pes =
        tscraft::Pes(0xE0, PtsOf(k), PtsOf(k), Payload(k, c.sizes[k]), layout);
    if (c.edit_pes) c.edit_pes(k, &pes);
    std::vector<std::uint8_t> packets = tscraft::Packetize(kVideoPid, &cc, pes, layout, k == 0);
    if (c.edit_packets) c.edit_packets(k, &packets);
    b.ts.insert(b.ts.end(), packets.begin(), packets.end());
    b.ends.push_back(b.ts.size());
  }
  return b;
}

class TsDemuxTest : public ::testing::TestWithParam<std::tuple<DemuxCase, std::size_t>> {};

TEST_P(TsDemuxTest, EachPesOnceWholeAndEarlyWhenItsEndIsKnown) {
  const DemuxCase& c = std::get<0>(GetParam());
  const std::size_t push = std::get<1>(GetParam());
  const Built b = Build(c);
  TsDemuxer demux;
  std::vector<PesUnit> out;
  std::size_t fed = 0;
  auto feed_to = [&](std::size_t end) {
    while (fed < end) {
      const std::size_t n = std::min(push, end - fed);
      demux.Feed(b.ts.data() + fed, n);
      fed += n;
    }
    for (PesUnit unit; demux.Pop(&unit);) out.push_back(std::move(unit));
  };
  for (std::size_t k = 0; k < c.sizes.size(); ++k) {
    feed_to(b.ends[k]);
    // Out before the next PES's first byte, or not yet.
    const bool is_out = out.size() > k;
    EXPECT_EQ(is_out, c.early[k] != 0) << "PES " << k << " after " << b.ends[k] << " bytes";
    EXPECT_LE(out.size(), k + 1) << "a PES came out twice or out of order";
  }
  demux.Finish();
  for (PesUnit unit; demux.Pop(&unit);) out.push_back(std::move(unit));
  ASSERT_EQ(out.size(), c.sizes.size());
  ASSERT_TRUE(demux.tables_known());
  ASSERT_EQ(demux.streams().size(), 1u);
  EXPECT_EQ(demux.streams()[0].stream_type, 0x1B);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const PesUnit& unit = out[k];
    EXPECT_EQ(unit.pid, kVideoPid);
    EXPECT_EQ(unit.pts, PtsOf(k)) << "PES " << k;
    EXPECT_EQ(unit.dts, PtsOf(k)) << "PES " << k;
    EXPECT_EQ(unit.early, c.early[k] != 0) << "PES " << k;
    EXPECT_EQ(unit.random_access, k == 0) << "PES " << k;
    const bool corrupt = !c.corrupt.empty() && c.corrupt[k] != 0;
    EXPECT_EQ(unit.corrupt, corrupt) << "PES " << k;
    const std::size_t lost = c.lost_bytes ? c.lost_bytes(k) : 0;
    const std::vector<std::uint8_t> expected = Payload(k, c.sizes[k]);
    if (lost == 0) {
      EXPECT_TRUE(unit.payload == expected) << "PES " << k << ": " << unit.payload.size()
                                            << " bytes, " << expected.size() << " expected";
    } else {
      EXPECT_EQ(unit.payload.size(), expected.size() - lost) << "PES " << k;
    }
  }
  EXPECT_EQ(demux.end_signal(kVideoPid), c.signal);
  EXPECT_EQ(demux.length_refuted(kVideoPid), c.length_refuted);
  EXPECT_EQ(demux.skipped_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TsDemuxTest,
    ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 188, 1316, 1001)),
    [](const ::testing::TestParamInfo<std::tuple<DemuxCase, std::size_t>>& info) {
      return std::string(std::get<0>(info.param).name) + "_push" +
             std::to_string(std::get<1>(info.param));
    });

TEST(TsDemuxTables, StreamsOfThePmtAndNothingBeforeIt) {
  TsDemuxer demux;
  // A PES before the tables, bytes out of step, then the tables with audio.
  std::uint8_t cc = 0;
  const std::vector<std::uint8_t> early_pes = tscraft::Packetize(
      kVideoPid, &cc, tscraft::Pes(0xE0, 1, 1, Payload(0, 500), Layout{}), Layout{}, true);
  demux.Feed(early_pes.data(), early_pes.size());
  const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
  demux.Feed(garbage, sizeof garbage);
  EXPECT_FALSE(demux.tables_known());
  const std::vector<std::uint8_t> tables = tscraft::Tables(kVideoPid, 0x24, 0x101, 0x0F);
  demux.Feed(tables.data(), tables.size());
  ASSERT_TRUE(demux.tables_known());
  ASSERT_EQ(demux.streams().size(), 2u);
  EXPECT_EQ(demux.streams()[0].pid, kVideoPid);
  EXPECT_EQ(demux.streams()[0].stream_type, 0x24);
  EXPECT_EQ(demux.streams()[1].pid, 0x101);
  EXPECT_EQ(demux.streams()[1].stream_type, 0x0F);
  EXPECT_EQ(demux.skipped_bytes(), sizeof garbage);
  // Audio with a length and video with a PTS and a DTS, interleaved.
  Layout audio;
  audio.length = true;
  std::uint8_t audio_cc = 0;
  const std::vector<std::uint8_t> a = tscraft::Packetize(
      0x101, &audio_cc, tscraft::Pes(0xC0, 9000, 9000, Payload(1, 400), audio), audio, false);
  const std::vector<std::uint8_t> v = tscraft::Packetize(
      kVideoPid, &cc, tscraft::Pes(0xE0, 12600, 9000, Payload(2, 800), Layout{}), Layout{}, true);
  demux.Feed(v.data(), kTs);
  demux.Feed(a.data(), a.size());
  PesUnit unit;
  ASSERT_TRUE(demux.Pop(&unit)) << "audio with a length is out at its last byte";
  EXPECT_EQ(unit.pid, 0x101);
  EXPECT_EQ(unit.pts, 9000);
  EXPECT_TRUE(unit.payload == Payload(1, 400));
  EXPECT_FALSE(demux.Pop(&unit));
  demux.Feed(v.data() + kTs, v.size() - kTs);
  ASSERT_TRUE(demux.Pop(&unit));
  EXPECT_EQ(unit.pid, kVideoPid);
  EXPECT_EQ(unit.pts, 12600);
  EXPECT_EQ(unit.dts, 9000);
  EXPECT_TRUE(unit.payload == Payload(2, 800));
  EXPECT_FALSE(demux.Pop(&unit)) << "the PES from before the tables is not handed out";
}

}  // namespace
