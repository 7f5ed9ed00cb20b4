/*
 * Passes a stream's bytes through a queue and tells the loss counter how each push ended. Push and
 * the statistics calls reach the counter under the queue's mutex; reading, ending and interrupting
 * go to the queue alone.
 */
#include "ref_stream_input.h"

namespace orva_ref {

bool StreamInput::Push(const std::uint8_t* data, std::size_t length) {
  // Lives until the return, so the counter is updated within the same scope as the push.
  ByteQueue::PushScope push(queue_);
  const bool accepted = push.Push(data, length);
  if (accepted) {
    stats_.OnAccepted(data, length);
  } else {
    stats_.OnRefused(data, length);
  }
  return accepted;
}

void StreamInput::MarkEnd() { queue_.End(); }

// A negative size becomes 0, as casting -1 to size_t would ask for a huge count.
int StreamInput::Read(std::uint8_t* out, int size) {
  // The demuxer takes what there is: any data wakes it.
  return static_cast<int>(queue_.Read(out, size > 0 ? static_cast<std::size_t>(size) : 0, 1));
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

}  // namespace orva_ref
