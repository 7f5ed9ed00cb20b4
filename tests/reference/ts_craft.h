// Crafting MPEG-TS for tests: tables, PES and their packets laid out the way
// different muxers lay them out (stuffing in the last or the first packet,
// PCR-only adaptation fields in between, with or without PES length), and
// re-laying the video PES of a transport stream that ffmpeg wrote.
#ifndef ORVA_REF_TESTS_TS_CRAFT_H
#define ORVA_REF_TESTS_TS_CRAFT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tscraft {

constexpr std::size_t kTs = 188;
constexpr int kPmtPid = 0x1000;

// Where a PES's packets carry the stuffing that pads it to whole packets.
enum class Stuffing { kLast, kFirst };

struct Layout {
  Stuffing stuffing = Stuffing::kLast;
  bool length = false;      // PES_packet_length written (when it fits 16 bits)
  int pcr_every = 0;        // a PCR-only adaptation field in every n-th packet but the last
  int header_stuffing = 0;  // stuffing bytes in the PES header (0..32)
};

// PAT and PMT (one program) in two packets; audio_pid < 0 for none.
std::vector<std::uint8_t> Tables(int video_pid, int video_type, int audio_pid = -1,
                                 int audio_type = 0x0F);

// A PES: header with PTS (and DTS when it differs), then the payload.
std::vector<std::uint8_t> Pes(std::uint8_t stream_id, std::int64_t pts, std::int64_t dts,
                              const std::vector<std::uint8_t>& payload, const Layout& layout);

// The packets of one PES on `pid`, counting on from *cc.
std::vector<std::uint8_t> Packetize(int pid, std::uint8_t* cc, const std::vector<std::uint8_t>& pes,
                                    const Layout& layout, bool random_access);

// A transport stream whose video PES (PID `video_pid`) are written again,
// PES k with layout(k); every other packet stays where it was, and each
// PES's packets go where its first packet was. PCRs on the video PID are
// left out unless the layout places its own.
std::vector<std::uint8_t> Relayout(const std::vector<std::uint8_t>& ts, int video_pid,
                                   const std::function<Layout(std::size_t)>& layout);

// The PID of the first video PES (stream id 0xE0..0xEF), -1 when none.
int VideoPid(const std::vector<std::uint8_t>& ts);

// Per video PES of the stream, in order: its byte offsets [begin, end) (the
// packet that starts it and the one after its last packet), whether it
// carries a length, whether its last packet is stuffed and how many packets
// it has.
struct PesSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool length = false;
  bool last_stuffed = false;
  bool first_stuffed = false;
  std::size_t packets = 0;
};
std::vector<PesSpan> VideoPesSpans(const std::vector<std::uint8_t>& ts, int video_pid);

}  // namespace tscraft

#endif  // ORVA_REF_TESTS_TS_CRAFT_H
