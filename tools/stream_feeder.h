// Reads a media file as the packets of a live stream and says when each is
// due, so that qvplay can push them at the pace a live source would.
// MPEG-TS input is paced by its program clock (PCR); other input by a fixed
// bit rate. One thread.
#ifndef QVPLAY_STREAM_FEEDER_H
#define QVPLAY_STREAM_FEEDER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "packet_source.h"

namespace qvplay {

// Finds the program clock in MPEG-TS bytes fed in any pieces. The clock is
// that of the first PID that carries one.
class PcrClock {
 public:
  // Parses the complete 188-byte packets of `data` (keeping a partial one
  // for the next call). Returns true and sets `seconds` to the stream time
  // of the first clock reference found in them, counted from the first
  // reference of the stream, with jumps (wrap, discontinuity) bridged.
  bool feed(const unsigned char* data, std::size_t size, double& seconds);

 private:
  bool parsePacket(const unsigned char* p, double& seconds);
  std::vector<unsigned char> m_partial;
  int m_clockPid = -1;
  bool m_haveOrigin = false;
  std::uint64_t m_origin = 0;  // 27 MHz units
  std::uint64_t m_last = 0;
  double m_offset = 0.0;  // seconds carried over a jump
};

// A media file read as a stream's packets.
class StreamFeeder : public PacketSource {
 public:
  StreamFeeder() = default;
  ~StreamFeeder() override;
  StreamFeeder(const StreamFeeder&) = delete;
  StreamFeeder& operator=(const StreamFeeder&) = delete;

  bool open(const std::string& path, std::uint32_t packetBytes, std::string& error);
  // rate: play-out speed factor; kbps: pace without a clock; fast: no pacing.
  void setPacing(double rate, std::uint32_t kbps, bool fast);

  // kEnd at the end of the file; a file never answers kNotYet.
  Next next(std::vector<unsigned char>& packet, double& due) override;

  bool isTransportStream() const override { return m_isTs; }

 private:
  std::FILE* m_file = nullptr;
  std::uint32_t m_packetBytes = 1316;
  bool m_isTs = false;
  double m_rate = 1.0;
  std::uint32_t m_kbps = 4000;
  bool m_fast = false;
  std::uint64_t m_bytes = 0;
  double m_lastDue = 0.0;
  PcrClock m_clock;
};

}  // namespace qvplay

#endif  // QVPLAY_STREAM_FEEDER_H
