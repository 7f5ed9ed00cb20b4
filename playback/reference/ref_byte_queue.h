// A bounded byte queue between writers on any thread and one reader: the
// stream buffer of a port and the input of a stream record are both one.
// Push, End, Open, SetInterrupted and the queries are safe from any thread;
// Read belongs to one reader at a time; Close must not overlap a Read.
//
// The bytes live in a chain of fixed-size blocks: a push copies into the
// tail block (a spare block is reused when it fills), so the common push
// allocates nothing and makes no system call; the reader is woken only when
// it waits and as many bytes as it waits for have come (or the end). The
// reader copies out without holding the lock: it alone releases blocks, and
// a writer never touches bytes already published.
#ifndef ORVA_REF_BYTE_QUEUE_H
#define ORVA_REF_BYTE_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace orva_ref {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kSpareBlocks = 4;

  explicit ByteQueue(std::size_t capacity) : capacity_(capacity) {}
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  // Appends the whole packet or refuses it whole (false) when it does not
  // fit, the end was marked or memory runs out. `counted(accepted)` runs
  // under the lock, so what it counts follows the order of the bytes.
  template <typename Counted>
  bool Push(const std::uint8_t* data, std::size_t length, Counted&& counted) {
    bool accepted = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      accepted = PushLocked(data, length);
      counted(accepted);
      wake = accepted && wants_ > 0 && buffered_ >= wants_;
      if (wake) wants_ = 0;  // woken once, not on every later push
    }
    if (wake) readable_.notify_one();
    return accepted;
  }
  bool Push(const std::uint8_t* data, std::size_t length) {
    return Push(data, length, [](bool) {});
  }

  // No more data will come: a reader gets the rest, then the end.
  void End();
  // Takes data again after End or Close.
  void Open();
  // Ends, drops everything buffered and gives back every block.
  void Close();
  // While set, Read returns -1 at once.
  void SetInterrupted(bool interrupted);

  // Copies up to `size` bytes, waiting until `at_least` bytes (at least
  // one, at most the bound) are buffered, or the end. Returns the count,
  // 0 at the end (all read), -1 when interrupted.
  long Read(std::uint8_t* out, std::size_t size, std::size_t at_least);

  // Runs `f` under the queue's lock, so that what it reads or changes is
  // ordered with the pushes (a counter that `counted` keeps, say).
  template <typename F>
  decltype(auto) WithLock(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    return f();
  }

  // True while the reader waits in Read.
  bool ReaderWaiting() const { return reader_waiting_.load(std::memory_order_acquire); }
  // Bytes accepted, and bytes handed to the reader, since the queue was made.
  std::uint64_t pushed() const;
  std::uint64_t consumed() const;
  // Blocks held, buffered or spare.
  std::size_t blocks_held() const;

 private:
  using Block = std::unique_ptr<std::uint8_t[]>;

  // The common push, inline: the packet fits the tail block.
  bool PushLocked(const std::uint8_t* data, std::size_t length) {
    if (ended_ || blocks_.empty() || length > kBlockSize - write_offset_ ||
        length > capacity_ - buffered_) {
      return PushAcrossBlocksLocked(data, length);
    }
    // An empty packet may come without data (nullptr).
    if (length > 0) std::memcpy(blocks_.back().get() + write_offset_, data, length);
    write_offset_ += length;
    buffered_ += length;
    pushed_ += length;
    return true;
  }
  bool PushAcrossBlocksLocked(const std::uint8_t* data, std::size_t length);
  // Room for one more block at the tail; false when memory runs out.
  bool AddBlockLocked();
  void ReleaseLocked(Block block);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::deque<Block> blocks_;      // oldest first; the reader reads the front one
  std::vector<Block> spare_;      // emptied blocks kept for reuse
  std::size_t read_offset_ = 0;   // in blocks_.front()
  std::size_t write_offset_ = 0;  // in blocks_.back()
  std::size_t buffered_ = 0;
  std::size_t wants_ = 0;  // > 0 while the reader waits for this many bytes
  std::uint64_t pushed_ = 0;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
  bool interrupted_ = false;
  std::atomic<bool> reader_waiting_{false};
};

}  // namespace orva_ref

#endif  // ORVA_REF_BYTE_QUEUE_H
