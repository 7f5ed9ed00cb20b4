// Local records of a port: remux (no re-encoding) into a file, from a video
// key frame on, with timestamps starting at 0.
// - A file port's record takes the packets the port's demux thread reads
//   (OnPacket), from the next key frame read.
// - A stream port's record is fed from the input side: InputData hands it
//   its own copy of every accepted packet (Feed), and a thread of the record
//   demuxes and writes that copy, independent of play. Stop drains what was
//   fed before it, then writes the trailer, so the file holds everything
//   handed in, however far play lags behind.
// Owned by its port. Start/Stop run on any thread (one at a time, under the
// record's own lock), Feed on the thread feeding the stream, OnPacket on the
// demux thread. A file record's writer is the tap's, under that lock; a
// stream record's belongs to the record's thread from Start on, which
// closes it once the feed has ended.
#ifndef ORVA_REF_RECORD_H
#define ORVA_REF_RECORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ref_byte_queue.h"
#include "ref_media.h"
#include "ref_mutex.h"

namespace orva_ref {

// The output file of one record: header at the first key frame of the
// anchor stream (video, or audio without video), every later packet of a
// stream the container takes, shifted so the record starts at 0. Used by
// one thread at a time.
class RecordWriter {
 public:
  RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter();

  // Creates the file (container from the extension, else MPEG-TS).
  bool Open(const char* path, std::int32_t* error);
  // One demuxed packet of `in`; `anchor` is the stream whose key frame
  // starts the record.
  void Write(const AVFormatContext* in, int anchor, const AVPacket* packet);
  // Writes the trailer (if the header was written) and closes the file.
  void Close();
  bool is_open() const { return out_ != nullptr; }

 private:
  bool Begin(const AVFormatContext* in);

  AVFormatContext* out_ = nullptr;
  bool header_written_ = false;
  bool failed_ = false;
  std::int64_t ts_offset_ = 0;          // AV_TIME_BASE units, subtracted from every packet
  std::vector<int> stream_map_;         // input index -> output index, -1 not recorded
  std::vector<std::int64_t> last_dts_;  // per output stream
};

// Bytes handed to a stream record and not yet demuxed by its thread: a
// ByteQueue whose reader waits until as many bytes as it asks for (or the
// end) are there, so feeding makes no system call in the common case.
// Bounded: data beyond kBacklogLimit bytes is dropped. Push and End on any
// thread, Read on the record's thread, Open and Close while no Read runs.
class RecordFeed {
 public:
  static constexpr std::size_t kBacklogLimit = 32u << 20;

  RecordFeed() { queue_.Close(); }
  RecordFeed(const RecordFeed&) = delete;
  RecordFeed& operator=(const RecordFeed&) = delete;

  // Takes data from now on (a new feed is closed).
  void Open() { queue_.Open(); }
  // Drops everything, gives back the memory and refuses data until Open.
  void Close() { queue_.Close(); }
  // False when the data was dropped (backlog full, or ended).
  bool Push(const std::uint8_t* data, std::size_t length) { return queue_.Push(data, length); }
  // No more data: the reader gets the rest, then the end.
  void End() { queue_.End(); }
  // Copies up to `size` bytes, waiting until `size` bytes (or the end) are
  // there. Returns the count, 0 at the end.
  std::size_t Read(std::uint8_t* out, std::size_t size) {
    const long n = queue_.Read(out, size, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  ByteQueue queue_{kBacklogLimit};
};

// The first bytes of a stream whose format cannot be read from the middle
// (anything but MPEG-TS: Matroska has its header only at the start), kept
// so that a record started later reads that header first. Of an MPEG-TS
// stream it keeps nothing. Used under its port's state lock.
class StreamHead {
 public:
  static constexpr std::size_t kLimit = 64 * 1024;

  // Starts over for a newly opened stream.
  void Reset();
  // True while it still takes data.
  bool taking() const { return !complete_; }
  // An accepted packet, in order.
  void Keep(const std::uint8_t* data, std::size_t length);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool complete_ = false;
};

// A port's record, of a file or of a stream (see the top of this file).
class RecordTap {
 public:
  enum class Input { kFile, kStream };

  RecordTap() = default;
  RecordTap(const RecordTap&) = delete;
  RecordTap& operator=(const RecordTap&) = delete;
  ~RecordTap();

  // Creates the file now (so a bad path fails at once). A stream record
  // reads `head` (the stream's first bytes, see StreamHead; may be empty),
  // then what Feed gets from now on, and leaves out what lies in the head
  // but was handed in before now; a file record takes the packets OnPacket
  // gets. False with *error (ORVA_REF_ERR_ALREADY while one runs).
  bool Start(const char* path, Input input, const std::vector<std::uint8_t>& head,
             std::int32_t* error);
  // Completes the file: a stream record first writes everything fed before
  // this call. Nothing happens when no record runs.
  void Stop();

  // A file port's demux thread: every packet it reads, before decoding.
  // Stream sources are ignored (their record reads its own copy).
  void OnPacket(const MediaSource& source, const AVPacket* packet);
  // A stream port's InputData: every packet the stream buffer accepted.
  void Feed(const std::uint8_t* data, std::size_t length) {
    if (feeding_.load(std::memory_order_acquire)) FeedSlow(data, length);
  }

 private:
  void FeedSlow(const std::uint8_t* data, std::size_t length);
  // The stream record's thread: demuxes the feed into `writer`, leaving out
  // packets that lie in the first `skip_before` bytes (the head).
  void StreamMain(std::unique_ptr<RecordWriter> writer, std::int64_t skip_before);

  std::atomic<bool> armed_{false};           // a file record takes packets
  std::atomic<bool> feeding_{false};         // a stream record takes data
  Mutex mu_;                                 // Start and Stop, one at a time
  RecordWriter writer_ REF_GUARDED_BY(mu_);  // a file record's
  std::thread thread_ REF_GUARDED_BY(mu_);   // the stream record's demux and write
  RecordFeed feed_;                          // the stream record's input
};

}  // namespace orva_ref

#endif  // ORVA_REF_RECORD_H
