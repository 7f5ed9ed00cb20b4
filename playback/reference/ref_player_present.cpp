// The presentation thread's work: shows each queued frame on time (window,
// snapshot store, frame callback), hands audio to the port's sound sink and
// keeps the player's clock, including the live rules of a stream.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ref_audio.h"
#include "ref_common.h"
#include "ref_frame_callback.h"
#include "ref_player.h"
#include "ref_render.h"
#include "ref_snapshot.h"
#include "ref_stream_input.h"

namespace orva_ref {

namespace {
using std::chrono::milliseconds;

// What the live delay keeps beyond the lead for sound: the packet's decode
// and the presentation thread's wake-up.
constexpr auto kSoundMargin = milliseconds(10);
constexpr auto kAudioTooLate = milliseconds(200);
// File play waits this long at most for a sound device to start playing.
constexpr auto kAudioDeviceWait = milliseconds(2000);
constexpr auto kAudioDeviceRecheck = milliseconds(5);
// A live stream's start waits for its sound no longer than the live delay
// could hold it.
constexpr auto kLiveSoundWait = milliseconds(ORVA_REF_LIVE_MAX_DELAY_MS);
constexpr auto kRenderLateness = milliseconds(80);
constexpr auto kStallLateness = milliseconds(500);
// Live streams (orva_reference.h): the clock gains this share of the time
// spent at the live edge, and starts again at a frame that is ahead of it by
// more than the larger of ORVA_REF_LIVE_RESTART_MS and this many frames.
constexpr double kLiveCatchUp = ORVA_REF_LIVE_CATCH_UP_PERCENT / 100.0;
constexpr int kLiveRestartFrames = 3;
constexpr auto kLiveCatchUpTick = milliseconds(5);
// An early frame of a stream whose bytes are all read looks again this soon:
// the reader is about to wait at the live edge, where catching up begins.
constexpr auto kLiveEdgeSoon = milliseconds(1);
}  // namespace

LiveClock Player::NewLiveClock() {
  const char* choice = std::getenv(ORVA_REF_LIVE_LATENCY_ENV);
  const bool lowest = choice != nullptr && std::strcmp(choice, "lowest") == 0;
  return LiveClock(!lowest, AudioPushLead() + kSoundMargin);
}

bool Player::LiveLocked() const { return stream_ && speed_exp_ == 0; }

Player::Clock::duration Player::LiveDelayLocked() const {
  return LiveLocked() ? live_clock_.delay() : Clock::duration::zero();
}

std::chrono::milliseconds Player::LiveDelay() const {
  MutexLock lock(mu_);
  return std::chrono::duration_cast<milliseconds>(LiveHoldLocked());
}

Player::Clock::duration Player::LiveHoldLocked() const {
  if (!LiveLocked() || !clock_started_) return Clock::duration::zero();
  return std::max(Clock::duration::zero(), live_clock_.HeldBy(LiveOriginLocked()));
}

Player::Clock::time_point Player::LiveOriginLocked() const {
  return base_wall_ - milliseconds(base_ms_);
}

Player::Clock::time_point Player::DueLocked(std::int64_t ms) const {
  return NominalDueLocked(ms) + LiveDelayLocked();
}

Player::Clock::time_point Player::NominalDueLocked(std::int64_t ms) const {
  const double wall_ms = static_cast<double>(ms - base_ms_) / std::ldexp(1.0, speed_exp_);
  return base_wall_ + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double, std::milli>(wall_ms));
}

void Player::RebaseLocked(std::int64_t ms, Clock::time_point now) {
  // What the live clock learnt was against the old place; its delay stays,
  // so `ms` is due now and the pictures after it keep their pace.
  if (clock_started_) live_clock_.Forget();
  clock_started_ = true;
  base_ms_ = ms;
  base_wall_ = now - LiveDelayLocked();
}

Player::Clock::time_point Player::PumpAudioLocked(Clock::time_point now) {
  if (audio_queue_.empty() || paused_) return Clock::time_point::max();
  if (!has_video_ && !clock_started_) RebaseLocked(audio_queue_.front().ms, now);
  if (!clock_started_) return Clock::time_point::max();  // starts with the first picture
  const bool audible = speed_exp_ == 0 && hooks_.audio->on();
  while (!audio_queue_.empty()) {
    AudioItem& item = audio_queue_.front();
    if (item.serial == serial_) {
      Clock::time_point due = DueLocked(item.ms);
      const Clock::duration lead = AudioPushLead();
      if (due - lead > now) return due - lead;
      if (audible && !stream_ && base_wall_ != audio_base_) {
        // The file's clock (re)started with sound on: it starts later by what
        // its first samples lack of the lead, so that they are heard in step,
        // and waits (pictures too) for a device that is still starting.
        base_wall_ +=
            std::clamp<Clock::duration>(lead - (due - now), Clock::duration::zero(), lead);
        due = DueLocked(item.ms);
        if (!audio_wait_since_) audio_wait_since_ = now;
        if (!AudioDeviceRunning() && now - *audio_wait_since_ < kAudioDeviceWait) {
          return now + kAudioDeviceRecheck;
        }
        audio_base_ = base_wall_;
        audio_wait_since_.reset();
      }
      // Sound the start's wait for the device made too late to reach it a
      // lead ahead is given up: pushed late it would be heard behind its
      // picture. (Sound on time is pushed as it becomes due less a lead.)
      const bool late_at_start = started_for_sound_ && due - now < lead - kSoundMargin;
      if (audible && now - due < kAudioTooLate && !late_at_start) {
        hooks_.audio->Push(item.samples.data(), item.samples.size(), due);
      }
      if (!has_video_) {
        last_shown_ms_ = item.ms;
        hooks_.play_time_ms->store(item.ms);
      }
    }
    audio_queue_.pop_front();
    demux_cv_.NotifyOne();
  }
  return Clock::time_point::max();
}

bool Player::AtLiveEdgeLocked() const {
  return stream_ && speed_exp_ == 0 && stream_->ReaderWaiting();
}

Player::Clock::time_point Player::RecheckLocked(Clock::time_point due,
                                                Clock::time_point now) const {
  if (catching_up_) {
    // The clock gains on the frame while the reader waits, so it meets the
    // frame before its due time; look again then, or sooner.
    const auto meet = std::chrono::duration_cast<Clock::duration>((due - now) / (1 + kLiveCatchUp));
    return now + std::min<Clock::duration>(kLiveCatchUpTick, meet);
  }
  if (stream_ && speed_exp_ == 0 && !paused_ && stream_->AllRead()) {
    return std::min(due, now + kLiveEdgeSoon);
  }
  return due;
}

Player::Clock::duration Player::FrameIntervalLocked() const {
  return milliseconds(frame_rate_ > 0 ? 1000 / frame_rate_ : kDefaultFrameMs);
}

Player::Clock::time_point Player::HeadDueLocked(const VideoItem& next, bool discontinuity,
                                                bool stepping, Clock::time_point now) {
  if (!clock_started_ || discontinuity || stepping) return now;
  // The live rules below look at the clock's own place for the frame; the
  // live delay comes on top.
  Clock::time_point due = NominalDueLocked(next.ms);
  const bool live_edge = AtLiveEdgeLocked() && !paused_;
  if (!live_edge || due <= now) {
    catching_up_ = false;
    return due + LiveDelayLocked();
  }
  // Live edge: every pushed byte is read and this frame still waits, so the
  // clock runs behind the source. Far behind (a jump the timeline let
  // through): start again here. Slightly behind: a smooth live clock moves
  // to it at once and holds the frame by as much more (it stays due when it
  // was); otherwise the clock gains a little per second.
  const Clock::duration far = std::max<Clock::duration>(milliseconds(ORVA_REF_LIVE_RESTART_MS),
                                                        kLiveRestartFrames * FrameIntervalLocked());
  if (due - now > far) {
    catching_up_ = false;
    RebaseLocked(next.ms, now);
    return now;
  }
  if (live_clock_.smooth()) {
    base_wall_ -= live_clock_.Absorb(due - now);
    due = NominalDueLocked(next.ms);
    if (due <= now) {
      catching_up_ = false;
      return due + LiveDelayLocked();
    }
  }
  if (catching_up_) {
    const auto gain =
        std::chrono::duration_cast<Clock::duration>((now - catch_up_since_) * kLiveCatchUp);
    base_wall_ -= std::min<Clock::duration>(gain, due - now);
    due = NominalDueLocked(next.ms);
  }
  // A frame that is due now is shown: the next one's wait starts afresh, or
  // it would gain the time between the two as well.
  catching_up_ = due > now;
  catch_up_since_ = now;
  return due + LiveDelayLocked();
}

bool Player::SoundHoldsStartLocked(const VideoItem& next, Clock::time_point now) {
  if (clock_started_ || !LiveLocked() || paused_ || !has_audio_ || !hooks_.audio->on()) {
    return false;
  }
  if (!audio_wait_since_) audio_wait_since_ = now;
  // Until sound is decoded its lateness is unknown (ffmpeg's muxer sends it
  // long after its pictures); the device may still be starting.
  const Clock::duration waited = now - *audio_wait_since_;
  if ((audio_queue_.empty() && waited < kLiveSoundWait) ||
      (!AudioDeviceRunning() && waited < kAudioDeviceWait)) {
    return true;
  }
  audio_wait_since_.reset();
  if (audio_queue_.empty()) return false;
  // The clock starts where the arrivals place it, its delay at what they
  // need, sound included: the picture and the sound wait for their places.
  // What a device that was slow to start made late is caught up (pictures
  // shown at once, sound given up) rather than held for the whole play.
  const Clock::time_point origin = live_clock_.EarliestOrigin(now - milliseconds(next.ms));
  live_clock_.Start(origin, true);
  clock_started_ = true;
  started_for_sound_ = true;
  base_ms_ = next.ms;
  base_wall_ = origin + milliseconds(next.ms);
  return false;
}

void Player::ShowHeadLocked(Clock::time_point now, Clock::time_point due, bool discontinuity,
                            bool stepping) {
  VideoItem item = std::move(video_queue_.front());
  video_queue_.pop_front();
  demux_cv_.NotifyOne();
  const auto lateness = now - due;
  // A late frame is not drawn while a later one waits (catching up); a
  // stream's late frame with nothing behind it is the newest picture there is.
  const bool catch_up = !stream_ || !video_queue_.empty();
  const bool render = lateness < kRenderLateness || discontinuity || stepping || !catch_up;
  // After a stall the clock starts again from the late frame; a stream only
  // when the lateness is the source's (at the live edge): a backlog that
  // arrives late is shown quickly instead, so the delay does not grow.
  const bool stalled =
      lateness > kStallLateness && (!stream_ || AtLiveEdgeLocked()) && !started_for_sound_;
  if (!clock_started_ || discontinuity || stepping || stalled) RebaseLocked(item.ms, now);
  if (LiveLocked()) {
    live_clock_.OnFrameShown(LiveOriginLocked(), FrameIntervalLocked(),
                             has_audio_ && hooks_.audio->on());
  }
  last_shown_ms_ = item.ms;
  const std::uint32_t number = ++frames_shown_;
  const int frame_rate = frame_rate_;
  showing_ = true;
  mu_.Unlock();
  Show(item, render, number, frame_rate);
  mu_.Lock();
  showing_ = false;
  presented_serial_ = item.serial;
  if (lateness < FrameIntervalLocked()) started_for_sound_ = false;  // caught up
  if (stepping) {
    ++steps_done_;
    step_ok_ = true;
  }
  api_cv_.NotifyAll();
}

void Player::PresentMain() {
  present_id_.store(std::this_thread::get_id());
  SetPlayerThreadPort(hooks_.port);
  UniqueMutexLock lock(mu_);
  while (!stop_) {
    if (window_changed_) {
      window_changed_ = false;
      const QvWindowHandle window = window_;
      lock.Unlock();
      std::int32_t error = ORVA_REF_OK;
      renderer_->SetWindow(window, &error);
      lock.Lock();
      continue;
    }
    const Clock::time_point now = Clock::now();
    while (!video_queue_.empty() && video_queue_.front().serial != serial_) {
      video_queue_.pop_front();
    }
    const Clock::time_point audio_wake = PumpAudioLocked(now);
    const bool stepping = step_requests_ > steps_done_;
    if (video_queue_.empty()) {
      if (eof_serial_ == serial_ && !seek_pending_ && stepping) {
        steps_done_ = step_requests_;  // nothing left to step to
        step_ok_ = false;
        api_cv_.NotifyAll();
      }
      if (audio_wake == Clock::time_point::max()) {
        present_cv_.Wait(mu_);
      } else {
        present_cv_.WaitUntil(mu_, audio_wake);
      }
      continue;
    }
    const VideoItem& next = video_queue_.front();
    if (!stepping && !clock_started_) {
      if (SoundHoldsStartLocked(next, now)) {
        present_cv_.WaitUntil(mu_, std::min(audio_wake, now + kAudioDeviceRecheck));
        continue;
      }
      if (clock_started_) continue;  // started for its sound: that goes first
    }
    // The first frame, and the first after a seek, show at once, paused or not.
    // (A live start placed for its sound shows it at its place on the clock.)
    const bool discontinuity = next.serial != presented_serial_ && !started_for_sound_;
    if (paused_ && !stepping && !discontinuity) {
      present_cv_.Wait(mu_);
      continue;
    }
    const Clock::time_point due = HeadDueLocked(next, discontinuity, stepping, now);
    if (due > now) {
      present_cv_.WaitUntil(mu_, std::min({due, audio_wake, RecheckLocked(due, now)}));
      continue;
    }
    ShowHeadLocked(now, due, discontinuity, stepping);
  }
}

void Player::Show(const VideoItem& item, bool render, std::uint32_t number, int frame_rate) {
  if (render) renderer_->Draw(item.frame.get());
  hooks_.last_frame->Store(item.frame.get());
  // A stream's position only counts forward, also across a frame placed
  // by its interval whose successor carries an earlier timestamp.
  if (!stream_ || item.ms > hooks_.play_time_ms->load()) hooks_.play_time_ms->store(item.ms);
  hooks_.callback->Deliver(item.frame.get(), item.ms, frame_rate, number);
}

}  // namespace orva_ref
