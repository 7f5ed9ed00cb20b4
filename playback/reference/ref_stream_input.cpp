#include "ref_stream_input.h"

#include <algorithm>
#include <cstring>

namespace orva_ref {

StreamInput::StreamInput(std::size_t capacity) : capacity_(capacity) {}

bool StreamInput::Push(const std::uint8_t* data, std::size_t length) {
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_ && length <= capacity_ - buffered_) {
      chunks_.emplace_back(data, data + length);
      buffered_ += length;
      pushed_ += length;
      accepted = true;
    }
  }
  if (accepted) {
    readable_.notify_one();
    stats_.OnAccepted(data, length);
  } else {
    stats_.OnRefused(data, length);
  }
  return accepted;
}

void StreamInput::MarkEnd() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  readable_.notify_all();
}

int StreamInput::Read(std::uint8_t* out, int size) {
  std::unique_lock<std::mutex> lock(mu_);
  readable_.wait(lock, [this] { return interrupted_ || buffered_ > 0 || ended_; });
  if (interrupted_) return -1;
  if (buffered_ == 0) return 0;
  std::size_t copied = 0;
  while (copied < static_cast<std::size_t>(size) && !chunks_.empty()) {
    std::vector<std::uint8_t>& chunk = chunks_.front();
    std::size_t n = std::min(chunk.size() - front_offset_, size - copied);
    std::memcpy(out + copied, chunk.data() + front_offset_, n);
    copied += n;
    front_offset_ += n;
    if (front_offset_ == chunk.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  buffered_ -= copied;
  consumed_ += copied;
  return static_cast<int>(copied);
}

void StreamInput::SetInterrupted(bool interrupted) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = interrupted;
  }
  readable_.notify_all();
}

std::int64_t StreamInput::FixStartTime(std::int64_t candidate) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!start_fixed_) {
    start_fixed_ = true;
    start_time_ = candidate;
  }
  return start_time_;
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
