#include "ref_audio.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "ref_common.h"
#include "ref_thread.h"

namespace orva_ref {

namespace {
using std::chrono::milliseconds;

constexpr int kDeviceFrames = 1024;  // asked of SDL per callback
constexpr auto kLeadMargin = milliseconds(10);

std::chrono::nanoseconds FramesTime(int frames) {
  return std::chrono::nanoseconds(std::int64_t{frames} * 1000000000 / kAudioRate);
}

// From the callback that mixes a frame until it is heard, by SDL driver.
// The disk and dummy drivers take each buffer as it is mixed. SDL's
// PulseAudio driver asks the server for a target length of one buffer with
// adjusted latency, so a buffer written after its callback is heard about
// one buffer later; callback mode has no queue of SDL's own to add
// (SDL_GetQueuedAudioSize counts only queued-mode data). The other drivers
// keep about one buffer in the device as well.
std::chrono::nanoseconds DriverLatency(const char* driver, int frames) {
  if (driver != nullptr &&
      (std::strcmp(driver, "disk") == 0 || std::strcmp(driver, "dummy") == 0)) {
    return std::chrono::nanoseconds(0);
  }
  return FramesTime(frames);
}

// Callbacks since the device's clock last started, and the last one's time.
std::atomic<int> g_steady_callbacks{0};
std::atomic<std::int64_t> g_last_callback_ns{0};
constexpr auto kStalled = milliseconds(200);

// What the lead is while no device is open: a buffer of latency.
std::atomic<std::int64_t> g_lead_ns{(2 * FramesTime(kDeviceFrames) + kLeadMargin).count()};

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
  std::vector<std::int32_t> scratch REF_GUARDED_BY(mu);
  std::optional<DeviceClock> clock REF_GUARDED_BY(mu);  // of the open device
  std::uint64_t position REF_GUARDED_BY(mu) = 0;        // frames handed to it
};

Mixer& TheMixer() {
  static NoDestructor<Mixer> mixer;
  return *mixer;
}

void SDLCALL MixCallback(void* /*user*/, Uint8* stream, int length) {
  const AudioClock::time_point now = AudioClock::now();
  Mixer& mixer = TheMixer();
  auto* out = reinterpret_cast<std::int16_t*>(stream);
  const std::size_t count = static_cast<std::size_t>(length) / sizeof(std::int16_t);
  const std::size_t frames = count / kAudioChannels;
  MutexLock lock(mixer.mu);
  mixer.scratch.assign(count, 0);
  if (mixer.clock) {
    const int restarts = mixer.clock->restarts();
    const AudioClock::time_point first = mixer.clock->Heard(now, mixer.position);
    if (mixer.clock->restarts() != restarts) g_steady_callbacks.store(0);
    g_steady_callbacks.fetch_add(1);
    g_last_callback_ns.store(now.time_since_epoch().count());
    for (AudioSink* sink : mixer.sinks) {
      sink->MixInto(mixer.scratch.data(), frames, first, mixer.clock->frame_seconds());
    }
  }
  mixer.position += frames;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] =
        static_cast<std::int16_t>(std::clamp<std::int32_t>(mixer.scratch[i], INT16_MIN, INT16_MAX));
  }
}

bool OpenDeviceLocked(Mixer& mixer) REF_REQUIRES(mixer.device_mu) {
  if (mixer.device != 0) return true;
  if (!mixer.sdl_audio_up) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    mixer.sdl_audio_up = true;
  }
  SDL_AudioSpec want{};
  want.freq = kAudioRate;
  want.format = AUDIO_S16SYS;
  want.channels = kAudioChannels;
  want.samples = kDeviceFrames;
  want.callback = MixCallback;
  SDL_AudioSpec have{};
  // Only the buffer size may differ from what was asked: the mixer's frames
  // are then still the samples pushed.
  mixer.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
  if (mixer.device == 0) return false;
  const std::chrono::nanoseconds latency = DriverLatency(SDL_GetCurrentAudioDriver(), have.samples);
  g_lead_ns.store((latency + FramesTime(have.samples) + kLeadMargin).count());
  {
    MutexLock lock(mixer.mu);
    mixer.clock.emplace(kAudioRate, latency);
    mixer.position = 0;
    g_steady_callbacks.store(0);
  }
  SDL_PauseAudioDevice(mixer.device, 0);
  return true;
}
}  // namespace

void AudioSink::SetVolume(std::int32_t volume) {
  volume_.store(std::clamp<std::int32_t>(volume, 0, ORVA_REF_VOLUME_MAX),
                std::memory_order_relaxed);
}

void AudioSink::Push(const std::int16_t* samples, std::size_t count,
                     std::chrono::steady_clock::time_point hear_at) {
  MutexLock lock(mu_);
  queue_.Push(samples, count, hear_at);
}

void AudioSink::Flush() {
  MutexLock lock(mu_);
  queue_.Clear();
}

void AudioSink::MixInto(std::int32_t* mix, std::size_t frames, AudioClock::time_point first,
                        double frame_seconds) {
  const std::int32_t volume = volume_.load(std::memory_order_relaxed);
  MutexLock lock(mu_);
  queue_.MixInto(mix, frames, first, frame_seconds, volume, ORVA_REF_VOLUME_MAX);
}

TimedSamples::Counts AudioSink::counts() {
  MutexLock lock(mu_);
  return queue_.counts();
}

bool AudioDeviceRunning() {
  const AudioClock::duration since =
      AudioClock::now().time_since_epoch() - AudioClock::duration(g_last_callback_ns.load());
  return g_steady_callbacks.load() >= 2 && since < kStalled;
}

std::chrono::steady_clock::duration AudioPushLead() {
  return std::chrono::nanoseconds(g_lead_ns.load(std::memory_order_relaxed));
}

bool AudioAttach(AudioSink* sink, std::int32_t* error) {
  Mixer& mixer = TheMixer();
  // On at once: what the port decodes while the device opens is kept, with
  // its times, for the device to play.
  sink->on_.store(true);
  MutexLock device(mixer.device_mu);
  if (!OpenDeviceLocked(mixer)) {
    sink->on_.store(false);
    sink->Flush();
    *error = ORVA_REF_ERR_AUDIO;
    return false;
  }
  MutexLock lock(mixer.mu);
  if (std::find(mixer.sinks.begin(), mixer.sinks.end(), sink) == mixer.sinks.end()) {
    mixer.sinks.push_back(sink);
  }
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
    closing = std::exchange(mixer.device, 0);
    quit = std::exchange(mixer.sdl_audio_up, false);
    // The callback mixes silence until the device is closed.
    MutexLock lock(mixer.mu);
    mixer.sinks.clear();
    mixer.clock.reset();
  }
  if (closing == 0 && !quit) return;
  // Closing waits for SDL's audio thread to leave. An Attach meanwhile
  // opens a device of its own once this one is closed (device_mu).
  RunWhereThreadsCanLeave([closing, quit] {
    Mixer& mixer = TheMixer();
    MutexLock device(mixer.device_mu);
    if (closing != 0) SDL_CloseAudioDevice(closing);  // waits for a running callback
    if (quit) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (mixer.device != 0) return;
    MutexLock lock(mixer.mu);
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
