// The timing of sound output, apart from any device so that it runs on
// simulated time: DeviceClock learns when a device plays each frame it is
// handed, and TimedSamples places a sink's samples at the times they must be
// heard, correcting small offsets by spread-out single-frame drops and
// repeats. Neither locks: their owner does.
#ifndef ORVA_REF_AUDIO_CLOCK_H
#define ORVA_REF_AUDIO_CLOCK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace orva_ref {

using AudioClock = std::chrono::steady_clock;

// The most a running sink takes back of its offset: this share of its frames
// dropped or repeated (a device 0.5% off its rate is still followed, and the
// pitch moves by no more than that).
constexpr double kAudioMaxCorrection = 0.005;

// Follows a device's consumption against the steady clock from its
// callbacks: the device asks for frames at its own pace (a little fast or
// slow against the steady clock), never before it needs them but often
// later (scheduling), and in a burst while it fills its buffer after a
// start. A delay-locked loop learns the rate; the phase is the line through
// the earliest recent callbacks, which neither lateness nor the filling
// moves. A device starts empty: its first frame is heard at once; one that
// stalled plays on with what it held. A device that asks again late after
// its first request had not begun to play: it starts from that request.
class DeviceClock {
 public:
  // `rate`: the device's nominal frames per second; `latency`: from the
  // moment the device asks for a frame until it is heard.
  DeviceClock(int rate, AudioClock::duration latency);

  // At a callback that asks for the frames from `position` on (counted since
  // the device opened). Returns when the frame at `position` will be heard.
  AudioClock::time_point Heard(AudioClock::time_point now, std::uint64_t position);
  // Steady-clock seconds per device frame, as learnt.
  double frame_seconds() const { return frame_seconds_; }
  int restarts() const { return restarts_; }  // times the loop started over

 private:
  void Restart(AudioClock::time_point now, std::uint64_t position, std::uint64_t queued);
  void Remember(double when, std::uint64_t position);

  double nominal_ = 0;  // seconds per frame at the nominal rate
  AudioClock::duration latency_;
  bool started_ = false;
  AudioClock::time_point start_;  // the first callback's time
  std::uint64_t position_ = 0;    // of the last callback
  double when_ = 0;               // filtered time of the last callback, since start_
  double frame_seconds_ = 0;
  int restarts_ = 0;
  // The recent callbacks (time since start_, position), oldest first.
  std::deque<std::pair<double, std::uint64_t>> recent_;
};

// One sink's queued samples (interleaved stereo at the device's nominal
// rate), each chunk with the time its first frame must be heard. A chunk
// that starts where the previous one ends (within a rounding tolerance)
// continues it; otherwise it starts a new run, placed exactly (silence before
// it when early). A running sink is held to its times by dropping or
// repeating single frames at a rate proportional to its offset.
class TimedSamples {
 public:
  struct Counts {
    std::uint64_t played = 0;    // frames taken from the queue and mixed
    std::uint64_t dropped = 0;   // single frames left out to catch up
    std::uint64_t repeated = 0;  // single frames played twice to wait
    std::uint64_t skipped = 0;   // frames given up because they came too late
    std::uint64_t evicted = 0;   // frames pushed out of a full queue
  };

  explicit TimedSamples(int rate);

  void Push(const std::int16_t* samples, std::size_t count, AudioClock::time_point hear_at);
  void Clear();

  // Adds `frames` frames to `mix` (interleaved stereo), the first heard at
  // `first` and each next one `frame_seconds` later, scaled by
  // volume / volume_max.
  void MixInto(std::int32_t* mix, std::size_t frames, AudioClock::time_point first,
               double frame_seconds, std::int32_t volume, std::int32_t volume_max);

  const Counts& counts() const { return counts_; }
  // Offset of the last frame mixed: when it is heard minus its time.
  double last_offset_seconds() const { return last_offset_; }

 private:
  struct Chunk {
    std::vector<std::int16_t> samples;
    AudioClock::time_point hear_at;
    bool new_run = false;  // placed on its own time, not joined
    std::size_t read = 0;  // frames taken
  };
  // Seconds from `t` to when the queue's next frame must be heard.
  double DueIn(AudioClock::time_point t) const;
  void Advance();

  double nominal_;  // seconds per frame
  std::deque<Chunk> queue_;
  std::size_t queued_frames_ = 0;
  AudioClock::time_point tail_;  // when the frame after the last queued must be heard
  bool running_ = false;         // playing without a break since its run was placed
  double owed_ = 0;              // frames to drop (>0) or repeat (<0), accumulated
  std::int16_t last_[2] = {0, 0};
  double last_offset_ = 0;
  Counts counts_;
};

}  // namespace orva_ref

#endif  // ORVA_REF_AUDIO_CLOCK_H
