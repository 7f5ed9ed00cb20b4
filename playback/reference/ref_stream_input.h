// The input side of a stream port: a bounded byte buffer that InputData
// fills and the port's demux thread drains, the stream's lost-packet
// statistics and its timeline. Shared (shared_ptr) by the port and its
// player; Push, MarkEnd, SetInterrupted and the queries are safe from any
// thread, Read and timeline() belong to the one demux thread that reads.
//
// The bytes live in a chain of fixed-size blocks: a push copies into the
// tail block (a spare block is reused when it fills), so the common push
// allocates nothing and makes no system call; the reader is woken only when
// it waits. The reader copies out without holding the lock: it alone
// releases blocks, and a writer never touches bytes already published.
#ifndef ORVA_REF_STREAM_INPUT_H
#define ORVA_REF_STREAM_INPUT_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ref_statistics.h"
#include "ref_timeline.h"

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
  // True while the reader waits for data: everything pushed has been read.
  bool ReaderWaiting() const { return reader_waiting_.load(std::memory_order_acquire); }

  // Bytes accepted since the stream was opened.
  std::uint64_t pushed() const;
  // Bytes handed to readers since the stream was opened.
  std::uint64_t consumed() const;

  LostPacketCounter& stats() { return stats_; }
  // The stream's timeline; it outlives a player, so a later Play keeps
  // counting from where the last one stopped. Demux thread only.
  StreamTimeline& timeline() { return timeline_; }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kSpareBlocks = 4;
  using Block = std::unique_ptr<std::uint8_t[]>;

  // Room for one more block at the tail; false when memory runs out.
  bool AddBlockLocked();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::deque<Block> blocks_;      // oldest first; the reader reads the front one
  std::vector<Block> spare_;      // emptied blocks kept for reuse
  std::size_t read_offset_ = 0;   // in blocks_.front()
  std::size_t write_offset_ = 0;  // in blocks_.back()
  std::size_t buffered_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
  bool interrupted_ = false;
  bool waiting_ = false;  // the reader sleeps on readable_
  std::atomic<bool> reader_waiting_{false};
  LostPacketCounter stats_;
  StreamTimeline timeline_;
};

}  // namespace orva_ref

#endif  // ORVA_REF_STREAM_INPUT_H
