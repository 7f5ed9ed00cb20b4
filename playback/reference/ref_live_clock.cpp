#include "ref_live_clock.h"

#include <algorithm>

#include "orva_reference.h"
#include "ref_audio_clock.h"

namespace orva_ref {

namespace {
using std::chrono::milliseconds;

constexpr auto kMaxDelay = milliseconds(ORVA_REF_LIVE_MAX_DELAY_MS);
constexpr auto kVideoWindow = milliseconds(ORVA_REF_LIVE_WINDOW_MS);
constexpr auto kAudioWindow = milliseconds(ORVA_REF_LIVE_SOUND_WINDOW_MS);
constexpr double kSmoothPercentile = ORVA_REF_LIVE_SMOOTH_PERCENTILE / 100.0;
// Down by at most this share of a frame interval per picture (and never more
// than kMaxStep), so display intervals stay within a few ms of the frame's.
constexpr int kStepDivisor = 12;
constexpr auto kMaxStep = milliseconds(4);
// While sound is heard the sink must follow each step by its own correction
// (kAudioMaxCorrection of its frames), so sound stays with its picture.
constexpr double kSoundStepShare = 0.8 * kAudioMaxCorrection;
// A packet arriving at a high rate (a host pushing faster than real time)
// must not grow the history without bound.
constexpr std::size_t kMaxSamples = 512;
}  // namespace

LiveClock::LiveClock(bool smooth, Duration audio_lead) : smooth_(smooth), audio_lead_(audio_lead) {}

void LiveClock::Note(std::deque<Sample>* samples, Duration window, std::int64_t ms,
                     TimePoint arrival) {
  samples->push_back(Sample{arrival - milliseconds(ms), arrival});
  while (samples->size() > kMaxSamples || arrival - samples->front().arrival > window) {
    samples->pop_front();
  }
}

void LiveClock::Raise(Duration need) {
  delay_ = std::max(delay_, std::min(need, Duration(kMaxDelay)));
}

void LiveClock::OnVideo(std::int64_t ms, TimePoint arrival, const TimePoint* origin) {
  Note(&video_, kVideoWindow, ms, arrival);
  if (smooth_ && origin != nullptr) Raise(video_.back().transit - *origin);
}

void LiveClock::OnAudio(std::int64_t ms, TimePoint arrival, const TimePoint* origin,
                        bool sound_on) {
  Note(&audio_, kAudioWindow, ms, arrival);
  if (sound_on && origin != nullptr) Raise(audio_.back().transit - *origin + audio_lead_);
}

LiveClock::Duration LiveClock::SmoothNeed(TimePoint origin) const {
  if (!smooth_ || video_.empty()) return Duration(0);
  scratch_.clear();
  for (const Sample& s : video_) scratch_.push_back(s.transit - origin);
  const auto at = scratch_.begin() +
                  static_cast<std::ptrdiff_t>(kSmoothPercentile * double(scratch_.size() - 1));
  std::nth_element(scratch_.begin(), at, scratch_.end());
  return std::max(Duration(0), *at);
}

LiveClock::Duration LiveClock::SoundNeed(TimePoint origin) const {
  if (audio_.empty()) return Duration(0);
  TimePoint latest = audio_.front().transit;
  for (const Sample& s : audio_) latest = std::max(latest, s.transit);
  return std::max(Duration(0), latest - origin + audio_lead_);
}

LiveClock::TimePoint LiveClock::EarliestOrigin(TimePoint fallback) const {
  if (video_.empty()) return fallback;
  TimePoint earliest = video_.front().transit;
  for (const Sample& s : video_) earliest = std::min(earliest, s.transit);
  return earliest;
}

LiveClock::Duration LiveClock::HeldBy(TimePoint origin) const {
  return std::max(Duration(0), delay_ + (origin - EarliestOrigin(origin)));
}

LiveClock::Duration LiveClock::Target(TimePoint origin, bool sound_on) const {
  Duration target = SmoothNeed(origin);
  if (sound_on) target = std::max(target, SoundNeed(origin));
  return std::min(target, Duration(kMaxDelay));
}

void LiveClock::Start(TimePoint origin, bool sound_on) { Raise(Target(origin, sound_on)); }

void LiveClock::OnFrameShown(TimePoint origin, Duration frame_interval, bool sound_on) {
  const Duration target = Target(origin, sound_on);
  if (target >= delay_) {
    delay_ = target;
    return;
  }
  Duration step = std::min<Duration>(frame_interval / kStepDivisor, kMaxStep);
  if (sound_on) {
    step = std::min(step, std::chrono::duration_cast<Duration>(frame_interval * kSoundStepShare));
  }
  delay_ = std::max(target, delay_ - step);
}

LiveClock::Duration LiveClock::Absorb(Duration by) {
  const Duration taken = std::max(Duration(0), std::min(by, kMaxDelay - delay_));
  delay_ += taken;
  return taken;
}

void LiveClock::Forget() {
  video_.clear();
  audio_.clear();
}

}  // namespace orva_ref
