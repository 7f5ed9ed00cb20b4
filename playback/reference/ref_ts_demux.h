// PES assembly of a pushed MPEG-TS for live play: reads the tables (PAT, the
// first PMT), follows each elementary stream's continuity counters and hands
// out each PES as soon as it is known to be complete, not only when the next
// one begins (orva_reference.h, "Live streams"). Knows nothing of FFmpeg:
// the media source turns its units into packets for FFmpeg's decoders.
//
// A PES is complete
// - at its last byte when it carries a PES_packet_length (unless the stream
//   was seen to carry a wrong one);
// - at a TS packet padded with adaptation-field stuffing (the usual muxers
//   stuff the packet that carries a PES's last bytes), as long as the stream
//   has never shown a stuffed packet that its PES went on after; each PES
//   start that follows a stuffed packet confirms it. A packet that starts
//   its PES is never taken as its end (a muxer that stuffs first packets
//   looks the same there), nor one whose field carries a PCR (a muxer may
//   pad to place a PCR in time);
// - in any case when the next PES of its PID starts, or at the end of input.
// A stream whose stuffing was contradicted once waits for the next start for
// good. A PES with a packet lost, damaged (transport error) or cut short is
// handed out all the same, marked corrupt, so the decoder conceals it.
//
// Used by one thread (a player's demux thread, or a test); not copyable.
#ifndef ORVA_REF_TS_DEMUX_H
#define ORVA_REF_TS_DEMUX_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace orva_ref {

constexpr std::int64_t kTsNoTimestamp = INT64_MIN;  // equals FFmpeg's AV_NOPTS_VALUE

// An elementary stream of the PMT.
struct TsStream {
  int pid = 0;
  int stream_type = 0;  // the PMT's stream_type
};

// One assembled PES.
struct PesUnit {
  int pid = 0;
  std::vector<std::uint8_t> payload;  // the PES's data after its header
  std::int64_t pts = kTsNoTimestamp;  // 90 kHz, 33 bits as carried
  std::int64_t dts = kTsNoTimestamp;
  std::uint64_t pos = 0;  // input offset of the TS packet that started the PES
  std::uint64_t end = 0;  // input offset past the data that showed it complete
  bool random_access = false;
  bool corrupt = false;
  bool early = false;  // handed out before the next PES start (or end) was seen
};

// What a stream's muxer was seen to do at the end of its PES.
enum class EndSignal {
  kUnconfirmed,  // stuffing is taken as the end; no PES start has confirmed it yet
  kStuffing,     // a stuffed packet ends the PES: confirmed by the start after it
  kNextStart,    // contradicted: the next start alone ends a PES
};

class TsDemuxer {
 public:
  TsDemuxer() = default;
  TsDemuxer(const TsDemuxer&) = delete;
  TsDemuxer& operator=(const TsDemuxer&) = delete;

  // Parses input bytes in arrival order, split anywhere. Complete PES queue up.
  void Feed(const std::uint8_t* data, std::size_t size);
  // The input ended: PES still being assembled are handed out.
  void Finish();

  // True once the first PMT was read; streams() lists its streams.
  bool tables_known() const { return tables_known_; }
  const std::vector<TsStream>& streams() const { return streams_; }

  // Takes the oldest complete PES; false when none waits.
  bool Pop(PesUnit* unit);

  // How PES of `pid` are known to end (kUnconfirmed for unknown PIDs).
  EndSignal end_signal(int pid) const;
  // True once a PES of `pid` carried a length that did not hold.
  bool length_refuted(int pid) const;
  // Bytes that were not 188-byte packets starting with 0x47 (skipped to resync).
  std::uint64_t skipped_bytes() const { return skipped_; }

 private:
  struct Section {
    std::vector<std::uint8_t> data;
    int last_cc = -1;
  };
  struct Pes {
    int last_cc = -1;
    bool active = false;     // inside a PES (a start was seen)
    bool handed = false;     // this PES was handed out: the rest until the next start is dropped
    bool by_length = false;  // ... at the end its length gave
    bool lossy = false;      // a packet of this PES is missing
    PesUnit unit;
    std::vector<std::uint8_t> raw;  // the PES from its start code
    // End signals
    EndSignal signal = EndSignal::kUnconfirmed;
    bool last_stuffed = false;  // the PID's last packet with payload was stuffed
    bool last_judged = false;   // ... and no loss since: the next packet tells
    bool length_refuted = false;
  };

  void Packet(const std::uint8_t* p, std::uint64_t offset);
  void SectionPacket(int pid, const std::uint8_t* payload, std::size_t size, bool start, int cc);
  void Table(int pid, const std::vector<std::uint8_t>& section);
  void PesPacket(Pes* pes, int pid, const std::uint8_t* payload, std::size_t size, bool start,
                 bool stuffed, bool random_access, bool damaged, bool lost, std::uint64_t offset);
  // Hands out the PES being assembled; `early` before the next start.
  void Emit(Pes* pes, int pid, bool early);

  std::array<std::uint8_t, 188> partial_{};
  std::size_t partial_size_ = 0;
  std::uint64_t offset_ = 0;      // input bytes seen
  std::uint64_t packet_end_ = 0;  // past the packet being read (what a PES handed now waited for)
  std::uint64_t skipped_ = 0;
  bool tables_known_ = false;
  int pmt_pid_ = -1;
  std::vector<TsStream> streams_;
  std::map<int, Section> sections_;
  std::map<int, Pes> pes_;
  std::deque<PesUnit> ready_;
};

}  // namespace orva_ref

#endif  // ORVA_REF_TS_DEMUX_H
