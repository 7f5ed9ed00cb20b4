/*
 * Moves pushed bytes into a bounded queue for one reader and records, under the queue's lock, what
 * each push did to the loss statistics and arrival times. Stream byte offsets tie these together:
 * the running total after a push becomes the log entry that a later lookup searches by.
 */
#include "ref_stream_input.h"

namespace orva_ref {

bool StreamInput::Push(const std::uint8_t* data, std::size_t length) {
  // Keeps the queue locked until return, so no query sees the bytes queued but not yet counted.
  ByteQueue::PushScope push(queue_);
  const bool accepted = push.Push(data, length);
  if (accepted) {
    stats_.OnAccepted(data, length);
    accepted_ += length;
    arrivals_.Note(accepted_, std::chrono::steady_clock::now());
  } else {
    stats_.OnRefused(data, length);
  }
  return accepted;
}

void StreamInput::MarkEnd() { queue_.End(); }

int StreamInput::Read(std::uint8_t* out, int size, bool wakeable) {
  // The demuxer takes what there is: any data wakes it.
  return static_cast<int>(
      queue_.Read(out, size > 0 ? static_cast<std::size_t>(size) : 0, 1, wakeable));
}

void StreamInput::SetInterrupted(bool interrupted) { queue_.SetInterrupted(interrupted); }

void StreamInput::GetLostPackets(std::uint32_t* lost, std::uint32_t* total) const {
  MutexLock lock(queue_.mutex());
  stats_.Get(lost, total);
}

void StreamInput::ResetLostPackets() {
  MutexLock lock(queue_.mutex());
  stats_.Reset();
}

bool StreamInput::DiscontinuityIn(std::uint64_t from, std::uint64_t to) const {
  MutexLock lock(queue_.mutex());
  return stats_.DiscontinuityIn(from, to);
}

bool StreamInput::ArrivalOf(std::uint64_t offset, ArrivalLog::TimePoint* at) const {
  MutexLock lock(queue_.mutex());
  return arrivals_.Find(offset, at);
}

void ArrivalLog::Note(std::uint64_t end, TimePoint at) {
  if (count_ > 0) {
    Entry& last = entries_[(first_ + count_ - 1) % kEntries];
    // The entry keeps its first push's time, so steady pushes still open a new entry after 1 ms.
    if (at - last.at < std::chrono::milliseconds(1)) {
      last.end = end;  // the same moment: one entry
      return;
    }
  }
  if (count_ == kEntries) {
    first_ = (first_ + 1) % kEntries;
    --count_;
  }
  entries_[(first_ + count_) % kEntries] = Entry{end, at};
  ++count_;
}

bool ArrivalLog::Find(std::uint64_t offset, TimePoint* at) const {
  // The first entry whose pushes reached beyond `offset`.
  std::size_t low = 0, high = count_;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    // Ends are exclusive and never decrease: with ends 100 and 250, offset 100 belongs to the
    // second entry.
    if (entries_[(first_ + mid) % kEntries].end > offset) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (low == count_) return false;
  // Once full, the oldest entry's start is unknown because its predecessor may have been
  // overwritten.
  if (low == 0 && count_ == kEntries) return false;  // the bytes may be older still
  *at = entries_[(first_ + low) % kEntries].at;
  return true;
}

}  // namespace orva_ref
