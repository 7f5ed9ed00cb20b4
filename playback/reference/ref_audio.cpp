/*
 * Mixes queued 16-bit samples into SDL's output and converts decoded frames to the format those
 * queues take. Convert yields the interleaved stereo that Push expects; on SDL's thread,
 * MixCallback pulls it out again through MixInto. A sink is heard only while the mixer lists it,
 * from AudioAttach to AudioDetach or AudioShutdown. Locks nest in one order: device_mu, then the
 * mixer's mu, then a sink's own mu_.
 */
#include "ref_audio.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ref_common.h"
#include "ref_thread.h"

namespace orva_ref {

namespace {
constexpr std::size_t kMaxQueued = kAudioRate * kAudioChannels;  // one second

// The shared device and the sinks it mixes. SDL holds its device lock while
// it runs the callback, which takes `mu`: so `mu` is never held while SDL is
// asked to open, start or close the device; `device_mu` orders those. Never
// destroyed (SDL's audio thread and a Cleanup at exit may still use it);
// AudioShutdown gives back its heap memory.
struct Mixer {
  Mutex device_mu REF_ACQUIRED_BEFORE(mu);
  SDL_AudioDeviceID device REF_GUARDED_BY(device_mu) = 0;
  bool sdl_audio_up REF_GUARDED_BY(device_mu) = false;
  Mutex mu;
  std::vector<AudioSink*> sinks REF_GUARDED_BY(mu);
  // Sums are 32 bits wide so that several sinks can pass the 16-bit range before the final clamp;
  // the buffer is kept between callbacks to reuse its memory.
  std::vector<std::int32_t> scratch REF_GUARDED_BY(mu);
};

Mixer& TheMixer() {
  static NoDestructor<Mixer> mixer;
  return *mixer;
}

// `length` is in bytes: 4096 bytes are 2048 samples, or 1024 stereo frames. `mu` is held for the
// whole mix, so AudioDetach cannot return while a sink is being read.
void SDLCALL MixCallback(void* /*user*/, Uint8* stream, int length) {
  Mixer& mixer = TheMixer();
  auto* out = reinterpret_cast<std::int16_t*>(stream);
  std::size_t count = static_cast<std::size_t>(length) / sizeof(std::int16_t);
  MutexLock lock(mixer.mu);
  mixer.scratch.assign(count, 0);
  for (AudioSink* sink : mixer.sinks) sink->MixInto(mixer.scratch.data(), count);
  // Two sinks at 30000 sum to 60000 and come out as 32767; a plain cast would wrap to a negative
  // value.
  for (std::size_t i = 0; i < count; ++i) {
    out[i] =
        static_cast<std::int16_t>(std::clamp<std::int32_t>(mixer.scratch[i], INT16_MIN, INT16_MAX));
  }
}

bool OpenDeviceLocked(Mixer& mixer) REF_REQUIRES(mixer.device_mu) {
  if (mixer.device != 0) return true;
  if (!mixer.sdl_audio_up) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    // Remembered apart from the device: if opening the device fails below, a later attempt skips
    // the init and AudioShutdown still undoes it.
    mixer.sdl_audio_up = true;
  }
  SDL_AudioSpec want{};
  want.freq = kAudioRate;
  want.format = AUDIO_S16SYS;
  want.channels = kAudioChannels;
  want.samples = 1024;
  want.callback = MixCallback;
  SDL_AudioSpec have{};
  // Allowing no changes (the last 0) makes SDL convert for the hardware itself, so the callback
  // can count on the wanted format and `have` needs no check.
  mixer.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (mixer.device == 0) return false;
  // SDL opens a device paused; the callback first runs after this.
  SDL_PauseAudioDevice(mixer.device, 0);
  return true;
}
}  // namespace

void AudioSink::SetVolume(std::int32_t volume) {
  volume_.store(std::clamp<std::int32_t>(volume, 0, ORVA_REF_VOLUME_MAX),
                std::memory_order_relaxed);
}

void AudioSink::Push(const std::int16_t* samples, std::size_t count) {
  MutexLock lock(mu_);
  queue_.insert(queue_.end(), samples, samples + count);
  if (queue_.size() > kMaxQueued) {
    std::size_t excess = queue_.size() - kMaxQueued;
    // Rounds up to whole stereo frames so left and right never swap: with 96003 samples queued the
    // excess is 3, and 4 are dropped.
    excess += excess % kAudioChannels;
    queue_.erase(queue_.begin(), queue_.begin() + std::min(excess, queue_.size()));
  }
}

void AudioSink::Flush() {
  MutexLock lock(mu_);
  queue_.clear();
}

void AudioSink::MixInto(std::int32_t* mix, std::size_t count) {
  std::int32_t volume = volume_.load(std::memory_order_relaxed);
  MutexLock lock(mu_);
  // A sink with too little queued adds what it has; the rest of the mix keeps the other sinks'
  // sound or silence.
  std::size_t n = std::min(count, queue_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Multiplying before dividing keeps the precision: a sample of 1000 at half the maximum volume
    // adds 500.
    mix[i] += static_cast<std::int32_t>(queue_[i]) * volume / ORVA_REF_VOLUME_MAX;
  }
  queue_.erase(queue_.begin(), queue_.begin() + n);
}

bool AudioAttach(AudioSink* sink, std::int32_t* error) {
  Mixer& mixer = TheMixer();
  // Held to the end, so AudioShutdown cannot take the device away between opening it and listing
  // the sink.
  MutexLock device(mixer.device_mu);
  if (!OpenDeviceLocked(mixer)) {
    *error = ORVA_REF_ERR_AUDIO;
    return false;
  }
  MutexLock lock(mixer.mu);
  // A sink listed twice would be drained twice in each callback, so attaching again changes
  // nothing in the list.
  if (std::find(mixer.sinks.begin(), mixer.sinks.end(), sink) == mixer.sinks.end()) {
    mixer.sinks.push_back(sink);
  }
  sink->on_.store(true);
  return true;
}

void AudioDetach(AudioSink* sink) {
  Mixer& mixer = TheMixer();
  {
    MutexLock lock(mixer.mu);
    sink->on_.store(false);
    mixer.sinks.erase(std::remove(mixer.sinks.begin(), mixer.sinks.end(), sink), mixer.sinks.end());
  }
  // Drops what was still queued, so that old sound is not played at a later attach. The mixer's
  // lock is already released here.
  sink->Flush();
}

void AudioShutdown() {
  Mixer& mixer = TheMixer();
  SDL_AudioDeviceID closing = 0;
  bool quit = false;
  {
    MutexLock device(mixer.device_mu);
    // Taking the state out under the lock lets a repeated shutdown find nothing to close and
    // return early.
    closing = std::exchange(mixer.device, 0);
    quit = std::exchange(mixer.sdl_audio_up, false);
    // The callback mixes silence until the device is closed.
    MutexLock lock(mixer.mu);
    mixer.sinks.clear();
  }
  if (closing == 0 && !quit) return;
  // Closing waits for SDL's audio thread to leave. An Attach meanwhile
  // opens a device of its own once this one is closed (device_mu).
  RunWhereThreadsCanLeave([closing, quit] {
    Mixer& mixer = TheMixer();
    MutexLock device(mixer.device_mu);
    if (closing != 0) SDL_CloseAudioDevice(closing);  // waits for a running callback
    // SDL counts subsystem inits, so this undoes one init and leaves that of an Attach made
    // meanwhile in force.
    if (quit) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // A new device was opened in the meantime: its sinks and scratch buffer are in use and must
    // stay.
    if (mixer.device != 0) return;
    MutexLock lock(mixer.mu);
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<AudioSink*>().swap(mixer.sinks);
    std::vector<std::int32_t>().swap(mixer.scratch);
  });
}

Resampler::~Resampler() {
  swr_free(&swr_);
  av_channel_layout_uninit(&in_layout_);
}

bool Resampler::Convert(const AVFrame* frame, std::vector<std::int16_t>* out) {
  // The context is built at the first frame and again whenever rate, sample format or channel
  // layout changes mid-stream.
  if (swr_ == nullptr || frame->sample_rate != in_rate_ || frame->format != in_format_ ||
      av_channel_layout_compare(&frame->ch_layout, &in_layout_) != 0) {
    swr_free(&swr_);
    av_channel_layout_uninit(&in_layout_);
    AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, kAudioRate,
                            const_cast<AVChannelLayout*>(&frame->ch_layout),
                            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                            nullptr) < 0 ||
        swr_init(swr_) < 0) {
      // Leaves swr_ null, so the next frame tries the setup again even if its format is the same.
      swr_free(&swr_);
      return false;
    }
    av_channel_layout_copy(&in_layout_, &frame->ch_layout);
    in_rate_ = frame->sample_rate;
    in_format_ = frame->format;
  }
  // An upper bound per channel, which includes samples the resampler still holds from earlier
  // frames.
  int capacity = swr_get_out_samples(swr_, frame->nb_samples);
  if (capacity <= 0) return true;
  std::size_t old_size = out->size();
  out->resize(old_size + static_cast<std::size_t>(capacity) * kAudioChannels);
  auto* dst = reinterpret_cast<std::uint8_t*>(out->data() + old_size);
  int produced =
      swr_convert(swr_, &dst, capacity, const_cast<const std::uint8_t**>(frame->extended_data),
                  frame->nb_samples);
  if (produced < 0) {
    out->resize(old_size);
    return false;
  }
  // Trims the bound to what came out: with room for 1200 per channel and 1100 produced, `out`
  // grows by 2200 values.
  out->resize(old_size + static_cast<std::size_t>(produced) * kAudioChannels);
  return true;
}

}  // namespace orva_ref
