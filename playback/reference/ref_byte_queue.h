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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "ref_mutex.h"

namespace orva_ref {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kSpareBlocks = 4;

  explicit ByteQueue(std::size_t capacity) : capacity_(capacity) {}
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  // Holds the queue's lock for a scope and pushes through it, for an owner
  // that keeps something of its own in step with the bytes (a counter under
  // mutex(), see there). The reader, if a push brought what it waits for,
  // is woken once the lock is released.
  class REF_SCOPED_CAPABILITY PushScope {
   public:
    explicit PushScope(ByteQueue& queue) REF_ACQUIRE(queue.mu_) : queue_(queue) {
      queue_.mu_.Lock();
    }
    ~PushScope() REF_RELEASE() {
      const bool wake = wake_;
      queue_.mu_.Unlock();
      if (wake) queue_.readable_.NotifyOne();
    }
    PushScope(const PushScope&) = delete;
    PushScope& operator=(const PushScope&) = delete;

    // As ByteQueue::Push. The scope holds the lock from its construction to
    // its end, which the analysis cannot follow into a member.
    bool Push(const std::uint8_t* data, std::size_t length) REF_NO_THREAD_SAFETY_ANALYSIS {
      const bool accepted = queue_.PushLocked(data, length);
      if (accepted && queue_.wants_ > 0 && queue_.buffered_ >= queue_.wants_) {
        queue_.wants_ = 0;  // woken once, not on every later push
        wake_ = true;
      }
      return accepted;
    }

   private:
    ByteQueue& queue_;
    bool wake_ = false;
  };

  // Appends the whole packet or refuses it whole (false) when it does not
  // fit, the end was marked or memory runs out. `counted(accepted)` runs
  // under the lock, so what it counts follows the order of the bytes (it
  // can touch nothing the analysis sees as guarded: an owner with such a
  // counter pushes through a PushScope instead).
  template <typename Counted>
  bool Push(const std::uint8_t* data, std::size_t length, Counted&& counted) REF_EXCLUDES(mu_) {
    PushScope scope(*this);
    const bool accepted = scope.Push(data, length);
    counted(accepted);
    return accepted;
  }
  bool Push(const std::uint8_t* data, std::size_t length) REF_EXCLUDES(mu_) {
    PushScope scope(*this);
    return scope.Push(data, length);
  }

  // No more data will come: a reader gets the rest, then the end.
  void End();
  // Takes data again after End or Close.
  void Open();
  // Ends, drops everything buffered and gives back every block.
  void Close();
  // While set, Read returns -1 at once.
  void SetInterrupted(bool interrupted);
  // Ends the wait of a Read that may be woken (or of the next one), which
  // then returns kWoken: its reader has other work that waited for
  // something besides data.
  void WakeReader();

  static constexpr long kWoken = -2;
  // Copies up to `size` bytes, waiting until `at_least` bytes (at least
  // one, at most the bound) are buffered, or the end. Returns the count,
  // 0 at the end (all read), -1 when interrupted, kWoken when `wakeable`
  // and WakeReader came first.
  long Read(std::uint8_t* out, std::size_t size, std::size_t at_least, bool wakeable = false);

  // The queue's lock, for an owner whose own state is ordered with the
  // pushes: it guards that state (GUARDED_BY(queue.mutex())), pushes
  // through a PushScope and reads the state holding this lock.
  Mutex& mutex() const REF_RETURN_CAPABILITY(mu_) { return mu_; }

  // True while the reader waits in Read.
  bool ReaderWaiting() const { return reader_waiting_.load(std::memory_order_acquire); }
  // True when every byte pushed has been handed to the reader.
  bool AllRead() const;
  // Bytes accepted, and bytes handed to the reader, since the queue was made.
  std::uint64_t pushed() const;
  std::uint64_t consumed() const;
  // Blocks held, buffered or spare.
  std::size_t blocks_held() const;
  // Takes the spare blocks now, so that a live stream read as it comes
  // needs no memory later; false when memory runs out.
  bool ReserveSpares();
  // The last push was refused for want of memory (not for room).
  bool memory_short() const;

 private:
  using Block = std::unique_ptr<std::uint8_t[]>;

  // The common push, inline: the packet fits the tail block.
  bool PushLocked(const std::uint8_t* data, std::size_t length) REF_REQUIRES(mu_) {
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
  bool PushAcrossBlocksLocked(const std::uint8_t* data, std::size_t length) REF_REQUIRES(mu_);
  // Room for one more block at the tail; false when memory runs out.
  bool AddBlockLocked() REF_REQUIRES(mu_);
  void ReleaseLocked(Block block) REF_REQUIRES(mu_);

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar readable_;
  std::deque<Block> blocks_ REF_GUARDED_BY(mu_);     // oldest first; the reader reads the front one
  std::vector<Block> spare_ REF_GUARDED_BY(mu_);     // emptied blocks kept for reuse
  std::size_t read_offset_ REF_GUARDED_BY(mu_) = 0;  // in blocks_.front()
  std::size_t write_offset_ REF_GUARDED_BY(mu_) = 0;  // in blocks_.back()
  std::size_t buffered_ REF_GUARDED_BY(mu_) = 0;
  std::size_t wants_ REF_GUARDED_BY(mu_) = 0;  // > 0 while the reader waits for this many bytes
  std::uint64_t pushed_ REF_GUARDED_BY(mu_) = 0;
  std::uint64_t consumed_ REF_GUARDED_BY(mu_) = 0;
  bool ended_ REF_GUARDED_BY(mu_) = false;
  bool interrupted_ REF_GUARDED_BY(mu_) = false;
  bool memory_short_ REF_GUARDED_BY(mu_) = false;
  bool wake_reader_ REF_GUARDED_BY(mu_) = false;
  bool wakeable_wait_ REF_GUARDED_BY(mu_) = false;
  std::atomic<bool> reader_waiting_{false};
};

}  // namespace orva_ref

#endif  // ORVA_REF_BYTE_QUEUE_H
