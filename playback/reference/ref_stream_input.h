// The input side of a stream port: a bounded byte buffer that InputData
// fills and the port's demux thread drains, the stream's lost-packet
// statistics and its timeline. Shared (shared_ptr) by the port and its
// player; Push, MarkEnd, SetInterrupted and the queries are safe from any
// thread, Read and timeline() belong to the one demux thread that reads.
//
// The bytes are a ByteQueue (see there: no allocation and no system call in
// the common push, the reader woken only when it waits for data). The
// lost-packet counter has no lock of its own: the queue's lock guards it,
// so it counts each packet in buffer order.
#ifndef ORVA_REF_STREAM_INPUT_H
#define ORVA_REF_STREAM_INPUT_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ref_byte_queue.h"
#include "ref_statistics.h"
#include "ref_timeline.h"

namespace orva_ref {

// When the stream's bytes were pushed: one entry per millisecond in which
// pushes came (the offset they reached), the last kEntries of them. The
// live clock learns from it when a packet's data had arrived, however long
// the data then waited in the buffer.
class ArrivalLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kEntries = 1024;

  // Bytes up to `end` (of all pushed) had come at `at`.
  void Note(std::uint64_t end, TimePoint at);
  // When the byte at `offset` came; false when that is older than the log
  // keeps, or not pushed yet.
  bool Find(std::uint64_t offset, TimePoint* at) const;

 private:
  struct Entry {
    std::uint64_t end = 0;
    TimePoint at;
  };
  std::array<Entry, kEntries> entries_{};
  std::size_t first_ = 0;  // oldest entry
  std::size_t count_ = 0;
};

class StreamInput {
 public:
  explicit StreamInput(std::size_t capacity) : queue_(capacity) {}
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Appends the whole packet or refuses it whole (false, counted as lost)
  // when it does not fit, memory runs out or the end was marked.
  bool Push(const std::uint8_t* data, std::size_t length);
  // The last refused push lacked memory, not room.
  bool PushLackedMemory() const { return queue_.memory_short(); }
  // Takes the buffer's spare blocks (see ByteQueue::ReserveSpares).
  bool ReserveBuffer() { return queue_.ReserveSpares(); }
  // No more data will come: a reader gets the end once the buffer is empty.
  void MarkEnd();

  static constexpr int kWoken = static_cast<int>(ByteQueue::kWoken);
  // Copies up to `size` bytes, waiting while the buffer is empty.
  // Returns the count, 0 at the end of the stream, -1 when interrupted,
  // kWoken when `wakeable` and WakeReader ended the wait.
  int Read(std::uint8_t* out, int size, bool wakeable = false);
  // While set, Read returns -1 at once (a player is being stopped).
  void SetInterrupted(bool interrupted);
  // Ends a wakeable Read's wait for data (see ByteQueue::WakeReader): the
  // player's demux thread waits there while its held-back packets wait
  // for room in the frame queue.
  void WakeReader() { queue_.WakeReader(); }
  // True while the reader waits for data: everything pushed has been read.
  bool ReaderWaiting() const { return queue_.ReaderWaiting(); }
  // True when every byte pushed has been read, the reader waiting or not.
  bool AllRead() const { return queue_.AllRead(); }

  // Bytes accepted since the stream was opened.
  std::uint64_t pushed() const { return queue_.pushed(); }
  // Bytes handed to readers since the stream was opened.
  std::uint64_t consumed() const { return queue_.consumed(); }

  // The lost-packet statistics (see LostPacketCounter).
  void GetLostPackets(std::uint32_t* lost, std::uint32_t* total) const;
  void ResetLostPackets();
  bool DiscontinuityIn(std::uint64_t from, std::uint64_t to) const;
  // When the byte at input offset `offset` was pushed (see ArrivalLog).
  bool ArrivalOf(std::uint64_t offset, ArrivalLog::TimePoint* at) const;

  // The stream's timeline; it outlives a player, so a later Play keeps
  // counting from where the last one stopped. Demux thread only.
  StreamTimeline& timeline() { return timeline_; }

 private:
  ByteQueue queue_;
  LostPacketCounter stats_ REF_GUARDED_BY(queue_.mutex());
  ArrivalLog arrivals_ REF_GUARDED_BY(queue_.mutex());
  std::uint64_t accepted_ REF_GUARDED_BY(queue_.mutex()) = 0;  // bytes
  StreamTimeline timeline_;
};

// A condition that a stream's reading thread waits on between its reads:
// the thread waits either here or in a wakeable Read, so a notify reaches
// it in both.
class ReaderCondition {
 public:
  explicit ReaderCondition(StreamInput* input) : input_(input) {}
  ReaderCondition(const ReaderCondition&) = delete;
  ReaderCondition& operator=(const ReaderCondition&) = delete;

  void Wait(Mutex& mu) REF_REQUIRES(mu) { cv_.Wait(mu); }
  void NotifyOne() {
    cv_.NotifyOne();
    if (input_ != nullptr) input_->WakeReader();
  }
  void NotifyAll() {
    cv_.NotifyAll();
    if (input_ != nullptr) input_->WakeReader();
  }

 private:
  CondVar cv_;
  StreamInput* const input_;  // null for a file
};

}  // namespace orva_ref

#endif  // ORVA_REF_STREAM_INPUT_H
