// Sound output: every port owns an AudioSink; sinks that have sound on are
// attached to one process-wide SDL2 device whose callback mixes them. The
// device is opened at the first attach and closed by AudioShutdown (last
// Cleanup). Sinks are fed by their port's presentation thread and drained by
// SDL's audio thread; all methods are safe from any thread.
#ifndef ORVA_REF_AUDIO_H
#define ORVA_REF_AUDIO_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ref_audio_clock.h"
#include "ref_mutex.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace orva_ref {

constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;

class AudioSink {
 public:
  AudioSink() = default;
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;

  bool on() const { return on_.load(std::memory_order_relaxed); }
  // Clamps to 0..ORVA_REF_VOLUME_MAX.
  void SetVolume(std::int32_t volume);

  // Interleaved stereo samples at kAudioRate, the first to be heard at
  // `hear_at`; pushed AudioPushLead() before that at the latest. Samples
  // late by more than 200 ms are given up, later ones up to that are played
  // and caught up; beyond two seconds queued the oldest go.
  void Push(const std::int16_t* samples, std::size_t count,
            std::chrono::steady_clock::time_point hear_at);
  void Flush();

  // Adds `frames` frames to `mix` (interleaved stereo), scaled by the
  // volume: the first heard at `first`, each next `frame_seconds` later.
  void MixInto(std::int32_t* mix, std::size_t frames, AudioClock::time_point first,
               double frame_seconds);
  TimedSamples::Counts counts();

 private:
  friend bool AudioAttach(AudioSink* sink, std::int32_t* error);
  friend void AudioDetach(AudioSink* sink);

  std::atomic<bool> on_{false};
  std::atomic<std::int32_t> volume_{100};
  Mutex mu_;
  TimedSamples queue_ REF_GUARDED_BY(mu_){kAudioRate};
};

// How long before its time a sample must reach its sink at the latest: the
// device's latency, one mixing period and a margin for scheduling.
std::chrono::steady_clock::duration AudioPushLead();
// Whether the device plays at its pace: it asked for frames twice in a row
// without a stall. A device may take its time to start (a PulseAudio null
// sink that no client asked for a short latency sleeps out blocks of 2 s,
// and serves a new stream after its first buffer only when its block ends).
bool AudioDeviceRunning();

// Sound on for a sink: opens the device if needed. False (and *error) when
// no device can be opened.
bool AudioAttach(AudioSink* sink, std::int32_t* error);
// Sound off: after return the device no longer reads the sink.
void AudioDetach(AudioSink* sink);
// Closes the device (after every sink was detached); on Windows the close
// ends on a thread of its own (see RunWhereThreadsCanLeave).
void AudioShutdown();

// Converts decoded audio frames to the device's sample format.
class Resampler {
 public:
  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Appends the samples of `frame` to *out. False on a conversion failure.
  bool Convert(const AVFrame* frame, std::vector<std::int16_t>* out);

 private:
  SwrContext* swr_ = nullptr;
  AVChannelLayout in_layout_{};
  int in_rate_ = 0;
  int in_format_ = -1;
};

}  // namespace orva_ref

#endif  // ORVA_REF_AUDIO_H
