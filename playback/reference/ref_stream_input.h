// The input side of a stream port: a bounded byte buffer that InputData
// fills and the port's demux thread drains, plus the stream's lost-packet
// statistics. Shared (shared_ptr) by the port and its player; every method is
// safe from any thread.
#ifndef ORVA_REF_STREAM_INPUT_H
#define ORVA_REF_STREAM_INPUT_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "ref_statistics.h"

namespace orva_ref {

class StreamInput {
 public:
  explicit StreamInput(std::size_t capacity);
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Appends the whole packet or refuses it whole (false, counted as lost)
  // when it does not fit or the end was marked.
  bool Push(const std::uint8_t* data, std::size_t length);
  // No more data will come: a reader gets the end once the buffer is empty.
  void MarkEnd();

  // Copies up to `size` bytes, waiting while the buffer is empty.
  // Returns the count, 0 at the end of the stream, -1 when interrupted.
  int Read(std::uint8_t* out, int size);
  // While set, Read returns -1 at once (a player is being stopped).
  void SetInterrupted(bool interrupted);

  // Bytes accepted since the stream was opened.
  std::uint64_t pushed() const;
  // Bytes handed to readers since the stream was opened.
  std::uint64_t consumed() const;

  LostPacketCounter& stats() { return stats_; }

  // Time 0 of the stream (AV_TIME_BASE units), fixed by the first player
  // that opens it, so that a later Play keeps counting from there.
  // Returns the value now in force.
  std::int64_t FixStartTime(std::int64_t candidate);

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::deque<std::vector<std::uint8_t>> chunks_;  // accepted packets, oldest first
  std::size_t front_offset_ = 0;                  // bytes of chunks_.front() already read
  std::size_t buffered_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
  bool interrupted_ = false;
  bool start_fixed_ = false;
  std::int64_t start_time_ = 0;
  LostPacketCounter stats_;
};

}  // namespace orva_ref

#endif  // ORVA_REF_STREAM_INPUT_H
