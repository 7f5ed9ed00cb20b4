/*
 * Moves bytes from pushes to one reader through a chain of blocks, recycling emptied ones through
 * a short spare list. State changes happen under the lock; the reader drops it only while copying
 * out. The wait in Read ends on enough data, the end, an interrupt or, if allowed, a wake, and
 * each of these sets its state under the lock before notifying.
 */
#include "ref_byte_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orva_ref {

// Leaves write_offset_ alone: the caller sets it as it fills the new block.
bool ByteQueue::AddBlockLocked() {
  if (!spare_.empty()) {
    blocks_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  } else {
    Block block(new (std::nothrow) std::uint8_t[kBlockSize]);
    if (!block) return false;
    blocks_.push_back(std::move(block));
  }
  return true;
}

// With four spares already kept, the block is freed when this returns.
void ByteQueue::ReleaseLocked(Block block) {
  if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
}

bool ByteQueue::PushAcrossBlocksLocked(const std::uint8_t* data, std::size_t length) {
  memory_short_ = false;
  // Subtracting from the capacity, which buffered_ never exceeds, cannot wrap as adding the length
  // to buffered_ could.
  if (ended_ || length > capacity_ - buffered_) return false;
  const std::size_t room = blocks_.empty() ? 0 : kBlockSize - write_offset_;
  // Rounds up what the tail cannot take: with 536 bytes of room, a push of 1000 leaves 464 and
  // needs one new block, where write_offset_ ends at 464.
  const std::size_t blocks = length > room ? (length - room + kBlockSize - 1) / kBlockSize : 0;
  std::size_t added = 0;
  while (added < blocks && AddBlockLocked()) ++added;
  if (added < blocks) {
    // Out of memory: refused whole, the blocks taken go back.
    for (; added > 0; --added) {
      ReleaseLocked(std::move(blocks_.back()));
      blocks_.pop_back();
    }
    memory_short_ = true;
    return false;
  }
  // Fill the old tail first, then the new blocks.
  std::size_t block = blocks_.size() - added - (room > 0 ? 1 : 0);
  std::size_t offset = room > 0 ? kBlockSize - room : 0;
  for (std::size_t copied = 0; copied < length; ++block, offset = 0) {
    const std::size_t n = std::min(length - copied, kBlockSize - offset);
    std::memcpy(blocks_[block].get() + offset, data + copied, n);
    copied += n;
    write_offset_ = offset + n;
  }
  buffered_ += length;
  pushed_ += length;
  return true;
}

void ByteQueue::End() {
  {
    MutexLock lock(mu_);
    ended_ = true;
  }
  readable_.NotifyAll();
}

// Bytes left from before the end stay queued and are read ahead of new ones.
void ByteQueue::Open() {
  MutexLock lock(mu_);
  ended_ = false;
}

// The running totals stay, so pushed() may remain ahead of consumed() by the bytes dropped here.
void ByteQueue::Close() {
  std::deque<Block> blocks;
  std::vector<Block> spare;
  {
    MutexLock lock(mu_);
    ended_ = true;
    blocks.swap(blocks_);
    spare.swap(spare_);
    read_offset_ = 0;
    write_offset_ = 0;
    buffered_ = 0;
    wants_ = 0;
  }
  readable_.NotifyAll();
  // The blocks are freed here, outside the lock.
}

void ByteQueue::SetInterrupted(bool interrupted) {
  {
    MutexLock lock(mu_);
    interrupted_ = interrupted;
  }
  readable_.NotifyAll();
}

void ByteQueue::WakeReader() {
  bool waiting = false;
  {
    MutexLock lock(mu_);
    // The flag outlasts this call, so a wake that comes before the reader waits is not lost.
    wake_reader_ = true;
    waiting = wakeable_wait_;
  }
  if (waiting) readable_.NotifyAll();
}

long ByteQueue::Read(std::uint8_t* out, std::size_t size, std::size_t at_least, bool wakeable) {
  // More than the bound could never come.
  const std::size_t need = std::max<std::size_t>(1, std::min(at_least, capacity_));
  std::size_t copied = 0;
  UniqueMutexLock lock(mu_);
  while (!interrupted_ && !ended_ && buffered_ < need && !(wakeable && wake_reader_)) {
    // Set again on each pass, because the push that wakes the reader resets it to zero.
    wants_ = need;
    wakeable_wait_ = wakeable;
    reader_waiting_.store(true, std::memory_order_release);
    readable_.Wait(mu_);
    reader_waiting_.store(false, std::memory_order_release);
  }
  wants_ = 0;
  wakeable_wait_ = false;
  if (interrupted_) return -1;
  if (wakeable) {
    // A wake is for the reader's next look at its other work: one return.
    const bool woken = wake_reader_;
    // Cleared even when data or the end is there to return, so one wake never ends two reads.
    wake_reader_ = false;
    if (woken && !ended_ && buffered_ < need) return kWoken;
  }
  while (copied < size && buffered_ > 0) {
    // The front block's readable part: up to the write offset when it is
    // also the tail. Copied with the lock released.
    const std::uint8_t* from = blocks_.front().get() + read_offset_;
    const std::size_t end = blocks_.size() == 1 ? write_offset_ : kBlockSize;
    const std::size_t n = std::min(end - read_offset_, size - copied);
    // Pushes may extend the chain meanwhile, but only past `end`; buffered_ still counts these
    // bytes, so their room is not given away early.
    lock.Unlock();
    std::memcpy(out + copied, from, n);
    lock.Lock();
    copied += n;
    read_offset_ += n;
    buffered_ -= n;
    consumed_ += n;
    // Checked on the state after relocking: if a push added 50 bytes during the copy, buffered_ is
    // 50 and the block stays in use.
    if (read_offset_ == kBlockSize || (buffered_ == 0 && blocks_.size() == 1)) {
      // A drained block goes back to the spares (the tail one is reused in place).
      if (blocks_.size() > 1) {
        ReleaseLocked(std::move(blocks_.front()));
        blocks_.pop_front();
      } else {
        write_offset_ = 0;
      }
      read_offset_ = 0;
    }
    // The bytes copied so far are still returned; the next Read reports the interrupt.
    if (interrupted_) break;
  }
  return static_cast<long>(copied);
}

std::uint64_t ByteQueue::pushed() const {
  MutexLock lock(mu_);
  return pushed_;
}

bool ByteQueue::AllRead() const {
  MutexLock lock(mu_);
  return buffered_ == 0;
}

std::uint64_t ByteQueue::consumed() const {
  MutexLock lock(mu_);
  return consumed_;
}

std::size_t ByteQueue::blocks_held() const {
  MutexLock lock(mu_);
  return blocks_.size() + spare_.size();
}

bool ByteQueue::ReserveSpares() {
  MutexLock lock(mu_);
  // Reserving up front lets later returns to the spare list go without allocating.
  spare_.reserve(kSpareBlocks);
  while (spare_.size() < kSpareBlocks) {
    Block block(new (std::nothrow) std::uint8_t[kBlockSize]);
    if (!block) return false;
    spare_.push_back(std::move(block));
  }
  return true;
}

bool ByteQueue::memory_short() const {
  MutexLock lock(mu_);
  return memory_short_;
}

}  // namespace orva_ref
