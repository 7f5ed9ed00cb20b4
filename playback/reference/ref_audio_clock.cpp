#include "ref_audio_clock.h"

#include <algorithm>
#include <cmath>

namespace orva_ref {

namespace {
using Seconds = std::chrono::duration<double>;

// The loop locks on quickly after a start, then follows only slow changes
// of rate so that callback jitter barely moves its estimate.
constexpr double kSettleSeconds = 2.0;
constexpr double kSettleBandwidthHz = 1.0;
constexpr double kBandwidthHz = 0.05;
// The phase comes from the callbacks of about this long.
constexpr std::size_t kRecentCallbacks = 32;
// A callback this far from the loop's prediction means the device stalled
// or restarted: learn it afresh.
constexpr double kRestartError = 0.2;
// A device may take its time to play after its first request (a sound
// server's sink asleep in a long block, a device slow to open): a second
// request this much later than the first predicts means it had not begun,
// and the clock starts from that one.
constexpr double kStartLateness = 0.01;
constexpr double kMaxRateError = 0.02;  // no real device is further off than this

// A chunk within this of the previous chunk's end continues it (timestamps
// come rounded to the millisecond).
constexpr double kJoinSeconds = 0.002;
// A running sink's offset is taken back over about this long, at most at
// kAudioMaxCorrection of its rate.
constexpr double kCorrectSeconds = 1.0;
// Offsets below this are left alone: the device clock's own wander.
constexpr double kDeadband = 0.0003;
// Beyond these offsets a sink is placed anew: frames this late are given
// up (as late as a player hands them on), and frames this early wait in
// silence.
constexpr double kTooLate = 0.2;
constexpr double kTooEarly = 0.06;
constexpr double kMaxQueuedSeconds = 2.0;
constexpr double kPi = 3.14159265358979323846;

AudioClock::duration ToDuration(double seconds) {
  return std::chrono::duration_cast<AudioClock::duration>(Seconds(seconds));
}
}  // namespace

DeviceClock::DeviceClock(int rate, AudioClock::duration latency)
    : nominal_(1.0 / rate), latency_(latency), frame_seconds_(nominal_) {}

void DeviceClock::Restart(AudioClock::time_point now, std::uint64_t position,
                          std::uint64_t queued) {
  started_ = true;
  start_ = now;
  position_ = position;
  // The device plays this callback's first frame once the `queued` frames
  // before it are played: as if it had been asked for it that much less
  // than a latency ago.
  when_ = std::min(0.0, static_cast<double>(queued) * nominal_ - Seconds(latency_).count());
  frame_seconds_ = nominal_;
  recent_.clear();
  Remember(when_, position);
}

void DeviceClock::Remember(double when, std::uint64_t position) {
  recent_.emplace_back(when, position);
  if (recent_.size() > kRecentCallbacks) recent_.pop_front();
}

AudioClock::time_point DeviceClock::Heard(AudioClock::time_point now, std::uint64_t position) {
  if (!started_ || position < position_) {
    Restart(now, position, 0);  // a new device starts empty
  } else if (position > position_) {
    const double t = Seconds(now - start_).count();
    const std::uint64_t frames = position - position_;
    const double predicted = when_ + static_cast<double>(frames) * frame_seconds_;
    double error = t - predicted;
    const bool not_begun = recent_.size() == 1 && error > kStartLateness;
    if (std::fabs(error) > kRestartError || not_begun) {
      // A device that stalled still holds what it was handed last.
      ++restarts_;
      Restart(now, position, frames);
    } else {
      // A second-order loop: the phase moves by b of the error, the rate by
      // c. While it settles a late callback counts as on time: late ones
      // are what filling the device and scheduling make.
      const bool settling = t < kSettleSeconds;
      if (settling) error = std::min(error, 0.0);
      const double bandwidth = settling ? kSettleBandwidthHz : kBandwidthHz;
      const double w = 2 * kPi * bandwidth * static_cast<double>(frames) * nominal_;
      const double b = std::sqrt(2.0) * w;
      const double c = w * w;
      when_ = predicted + b * error;
      frame_seconds_ += c * error / static_cast<double>(frames);
      frame_seconds_ = std::clamp(frame_seconds_, nominal_ * (1 - kMaxRateError),
                                  nominal_ * (1 + kMaxRateError));
      position_ = position;
      Remember(t, position);
    }
  }
  // The line through the earliest of the recent callbacks, at the learnt rate.
  double line = INFINITY;
  for (const auto& [when, at] : recent_) {
    line = std::min(line, when + static_cast<double>(position_ - at) * frame_seconds_);
  }
  return start_ + ToDuration(line) + latency_;
}

TimedSamples::TimedSamples(int rate) : nominal_(1.0 / rate) {}

void TimedSamples::Push(const std::int16_t* samples, std::size_t count,
                        AudioClock::time_point hear_at) {
  const std::size_t frames = count / 2;
  if (frames == 0) return;
  Chunk chunk;
  chunk.samples.assign(samples, samples + frames * 2);
  const bool follows = !queue_.empty() || running_;
  const bool joins = follows && std::fabs(Seconds(hear_at - tail_).count()) <= kJoinSeconds;
  chunk.hear_at = joins ? tail_ : hear_at;
  chunk.new_run = !joins;
  tail_ = chunk.hear_at + ToDuration(static_cast<double>(frames) * nominal_);
  queue_.push_back(std::move(chunk));
  queued_frames_ += frames;
  const auto max_frames = static_cast<std::size_t>(kMaxQueuedSeconds / nominal_);
  while (queued_frames_ > max_frames && queue_.size() > 1) {
    const std::size_t gone = queue_.front().samples.size() / 2 - queue_.front().read;
    counts_.evicted += gone;
    queued_frames_ -= gone;
    queue_.pop_front();
    queue_.front().new_run = true;
    running_ = false;
  }
}

void TimedSamples::Clear() {
  queue_.clear();
  queued_frames_ = 0;
  running_ = false;
  owed_ = 0;
}

void TimedSamples::Advance() {
  Chunk& chunk = queue_.front();
  ++chunk.read;
  --queued_frames_;
  if (chunk.read * 2 >= chunk.samples.size()) queue_.pop_front();
}

void TimedSamples::MixInto(std::int32_t* mix, std::size_t frames, AudioClock::time_point first,
                           double frame_seconds, std::int32_t volume, std::int32_t volume_max) {
  for (std::size_t i = 0; i < frames; ++i) {
    const double heard = static_cast<double>(i) * frame_seconds;  // since `first`
    const std::int16_t* frame = nullptr;
    while (!queue_.empty() && frame == nullptr) {
      Chunk& chunk = queue_.front();
      const double due =
          Seconds(chunk.hear_at - first).count() + static_cast<double>(chunk.read) * nominal_;
      const double late = heard - due;
      if (running_ && (late > kTooLate || late < -kTooEarly)) running_ = false;
      if (!running_ || (chunk.new_run && chunk.read == 0)) {
        if (late < -0.5 * nominal_) {
          running_ = false;
          break;  // not due yet: silence until it is
        }
        if (late > kTooLate) {
          const std::size_t left = chunk.samples.size() / 2 - chunk.read;
          const auto n = std::min(left, static_cast<std::size_t>(std::llround(late / nominal_)));
          counts_.skipped += n;
          chunk.read += n;
          queued_frames_ -= n;
          if (chunk.read * 2 >= chunk.samples.size()) queue_.pop_front();
          continue;
        }
        running_ = true;
        chunk.new_run = false;
        owed_ = 0;
      } else {
        const double beyond = std::max(0.0, std::fabs(late) - kDeadband);
        owed_ += std::copysign(std::min(beyond / kCorrectSeconds, kAudioMaxCorrection), late);
        if (owed_ <= -1) {
          owed_ += 1;
          ++counts_.repeated;
          frame = last_;
          break;
        }
        if (owed_ >= 1 && queued_frames_ > 1) {
          owed_ -= 1;
          ++counts_.dropped;
          Advance();
          continue;
        }
      }
      const std::int16_t* sample = &queue_.front().samples[queue_.front().read * 2];
      last_[0] = sample[0];
      last_[1] = sample[1];
      last_offset_ = late;
      frame = last_;
      ++counts_.played;
      Advance();
    }
    if (frame == nullptr) {
      if (queue_.empty()) running_ = false;  // ran dry: the next chunk is placed anew
      continue;
    }
    mix[2 * i] += static_cast<std::int32_t>(frame[0]) * volume / volume_max;
    mix[2 * i + 1] += static_cast<std::int32_t>(frame[1]) * volume / volume_max;
  }
}

}  // namespace orva_ref
