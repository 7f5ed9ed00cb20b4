#include "ref_stream_input.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orva_ref {

StreamInput::StreamInput(std::size_t capacity) : capacity_(capacity) {}

bool StreamInput::AddBlockLocked() {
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

bool StreamInput::Push(const std::uint8_t* data, std::size_t length) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t room = blocks_.empty() ? 0 : kBlockSize - write_offset_;
    const std::size_t blocks = length > room ? (length - room + kBlockSize - 1) / kBlockSize : 0;
    std::size_t added = 0;
    while (!ended_ && length <= capacity_ - buffered_ && added < blocks && AddBlockLocked()) {
      ++added;
    }
    if (added < blocks || ended_ || length > capacity_ - buffered_) {
      // Refused whole (full, ended or out of memory); blocks taken go back.
      for (; added > 0; --added) {
        if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(blocks_.back()));
        blocks_.pop_back();
      }
      write_offset_ = blocks_.empty() ? 0 : kBlockSize - room;
      stats_.OnRefused(data, length);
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
    // Counted in buffer order, also when several threads push.
    stats_.OnAccepted(data, length);
    wake = waiting_;
  }
  if (wake) readable_.notify_one();
  return true;
}

void StreamInput::MarkEnd() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  readable_.notify_all();
}

int StreamInput::Read(std::uint8_t* out, int size) {
  std::size_t copied = 0;
  std::unique_lock<std::mutex> lock(mu_);
  while (!interrupted_ && buffered_ == 0 && !ended_) {
    waiting_ = true;
    reader_waiting_.store(true, std::memory_order_release);
    readable_.wait(lock);
    waiting_ = false;
    reader_waiting_.store(false, std::memory_order_release);
  }
  if (interrupted_) return -1;
  while (copied < static_cast<std::size_t>(size) && buffered_ > 0) {
    // The front block's readable part: up to the write offset when it is
    // also the tail. Copied with the lock released.
    const std::uint8_t* from = blocks_.front().get() + read_offset_;
    const std::size_t end = blocks_.size() == 1 ? write_offset_ : kBlockSize;
    const std::size_t n = std::min(end - read_offset_, size - copied);
    lock.unlock();
    std::memcpy(out + copied, from, n);
    lock.lock();
    copied += n;
    read_offset_ += n;
    buffered_ -= n;
    consumed_ += n;
    if (read_offset_ == kBlockSize || (buffered_ == 0 && blocks_.size() == 1)) {
      // A drained block goes back to the spares (the tail one is reused in place).
      if (blocks_.size() > 1) {
        if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(blocks_.front()));
        blocks_.pop_front();
      } else {
        write_offset_ = 0;
      }
      read_offset_ = 0;
    }
    if (interrupted_) break;
  }
  return static_cast<int>(copied);
}

void StreamInput::SetInterrupted(bool interrupted) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = interrupted;
  }
  readable_.notify_all();
}

std::uint64_t StreamInput::pushed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pushed_;
}

std::uint64_t StreamInput::consumed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return consumed_;
}

}  // namespace orva_ref
