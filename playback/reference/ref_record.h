// Local records: remuxes the packets a port's demux thread reads into a
// file, from the first video key frame at or after the requested stream
// position. Start/Stop run on any thread, OnPacket on the demux thread; the
// record's lock is held only per packet and while starting or stopping.
#ifndef ORVA_REF_RECORD_H
#define ORVA_REF_RECORD_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ref_media.h"

namespace orva_ref {

class RecordTap {
 public:
  RecordTap() = default;
  RecordTap(const RecordTap&) = delete;
  RecordTap& operator=(const RecordTap&) = delete;
  ~RecordTap();

  // Creates the file now (so a bad path fails at once) and records packets
  // whose data lies at or after byte `start_offset` of the pushed stream
  // (ignored for files: the next key frame read).
  bool Start(const char* path, std::uint64_t start_offset, std::int32_t* error);
  // Completes the file. Nothing happens when no record runs.
  void Stop();
  bool running() const { return armed_.load(std::memory_order_acquire); }

  // Every packet the demux thread reads, before it is decoded.
  void OnPacket(const MediaSource& source, const AVPacket* packet);

 private:
  bool BeginLocked(const MediaSource& source);
  void CloseLocked();

  std::atomic<bool> armed_{false};
  std::mutex mu_;
  AVFormatContext* out_ = nullptr;
  bool header_written_ = false;
  bool failed_ = false;
  std::uint64_t start_offset_ = 0;
  std::int64_t ts_offset_ = 0;          // AV_TIME_BASE units, subtracted from every packet
  std::vector<int> stream_map_;         // input index -> output index, -1 not recorded
  std::vector<std::int64_t> last_dts_;  // per output stream
};

}  // namespace orva_ref

#endif  // ORVA_REF_RECORD_H
