// The player's controls and lifetime: run on the port's API threads (any
// thread but the player's own for Step, Seek and Stop). They change the
// shared state under mu_ and wake the demux and presentation threads.
#include "ref_player.h"

#include <algorithm>

#include "ref_audio.h"
#include "ref_common.h"
#include "ref_render.h"
#include "ref_stream_input.h"

namespace orva_ref {

namespace {
// Step and Seek turn this into one fixed deadline, so repeated wakeups do not lengthen the wait.
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
constexpr int kMaxSpeedExp = 4;  // 16 times either way
}  // namespace

Player::Player(MediaSource* file, std::shared_ptr<StreamInput> stream, PlayerHooks hooks,
               int threads)
    : file_(file),
      stream_(std::move(stream)),
      hooks_(hooks),
      threads_(threads),
      live_clock_(NewLiveClock()) {}

Player::~Player() { Stop(); }

bool Player::Start(QvWindowHandle window) {
  renderer_ = NewWindowOutput();
  if (window != 0) {
    std::int32_t error = ORVA_REF_OK;
    if (!renderer_->SetWindow(window, &error)) return Fail(error);
  }
  {
    MutexLock lock(mu_);
    window_ = window;
  }
  // A stream still interrupted would end the demux thread's reads with AVERROR_EXIT.
  if (stream_) stream_->SetInterrupted(false);
  if (!MemoryAvailable(kStartMarginBytes)) return Fail(ORVA_REF_ERR_NO_MEMORY);
  start_reserve_ = TakeStartReserve();
  if (!start_reserve_) return Fail(ORVA_REF_ERR_NO_MEMORY);
  // If the demux thread cannot start, the second Start is not tried; Stop then joins whichever
  // thread runs.
  if (!demux_thread_.Start([this] { RunGuarded(&Player::DemuxMain); }) ||
      !present_thread_.Start([this] { RunGuarded(&Player::PresentMain); })) {
    Stop();
    return Fail(ORVA_REF_ERR_NO_MEMORY);
  }
  started_ = true;
  return true;
}

void Player::Stop() {
  {
    // Set under mu_, so a waiter that has just tested stop_ cannot fall asleep after the
    // notification and miss it.
    MutexLock lock(mu_);
    stop_ = true;
  }
  demux_cv_.NotifyAll();
  present_cv_.NotifyAll();
  api_cv_.NotifyAll();
  // The notifications do not end a read that is waiting for pushed data; the interrupt does.
  if (stream_) stream_->SetInterrupted(true);
  // The ports never stop a player from its own threads; if that ever
  // happened, joining would throw.
  for (LibraryThread* thread : {&demux_thread_, &present_thread_}) {
    if (!thread->Running()) continue;
    if (thread->IsCurrent()) {
      thread->Detach();
    } else {
      thread->Join();
    }
  }
  // Cleared after the joins, so the interrupt holds until the demux thread has left its read.
  if (stream_ && started_) stream_->SetInterrupted(false);
  started_ = false;
  {
    MutexLock lock(mu_);
    video_queue_.clear();
    audio_queue_.clear();
  }
  renderer_.reset();
}

bool Player::OnOwnThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == demux_id_.load() || self == present_id_.load();
}

bool Player::PlayNormal(QvWindowHandle window) {
  {
    MutexLock lock(mu_);
    paused_ = false;
    speed_exp_ = 0;
    // With 3 requests and 2 done, the count becomes 3: the waiting Step leaves its loop and, with
    // step_ok_ false, returns false.
    if (step_requests_ > steps_done_) {
      steps_done_ = step_requests_;  // a waiting step gives way to play
      step_ok_ = false;
    }
    // The change is just recorded here, because renderer_ belongs to the presentation thread once
    // that runs.
    if (window != window_) {
      window_ = window;
      window_changed_ = true;
    }
    if (clock_started_) RebaseLocked(last_shown_ms_, Clock::now());
  }
  demux_cv_.NotifyAll();
  present_cv_.NotifyAll();
  api_cv_.NotifyAll();
  return true;
}

// On the player's own threads the wait is skipped: a frame callback that pauses runs inside Show,
// and would wait for its own return.
bool Player::Pause() {
  {
    MutexLock lock(mu_);
    paused_ = true;
    // A frame being shown right now still counts: wait for it, so the
    // position read after Pause is the one that holds.
    if (!OnOwnThread()) {
      while (!stop_ && showing_) api_cv_.Wait(mu_);
    }
  }
  hooks_.audio->Flush();
  present_cv_.NotifyAll();
  return true;
}

bool Player::Resume() {
  {
    MutexLock lock(mu_);
    // Time spent paused must not make the next frames late, so the clock restarts from the last
    // shown picture. Without a pause the clock is left alone.
    if (paused_ && clock_started_) RebaseLocked(last_shown_ms_, Clock::now());
    paused_ = false;
  }
  present_cv_.NotifyAll();
  demux_cv_.NotifyAll();
  return true;
}

bool Player::ChangeSpeed(int direction) {
  {
    MutexLock lock(mu_);
    // At exponent 4 (16 times), +1 gives 5 and is refused before any state changes.
    const int next = speed_exp_ + direction;
    if (next > kMaxSpeedExp || next < -kMaxSpeedExp) return Fail(ORVA_REF_ERR_SPEED_LIMIT);
    speed_exp_ = next;
    if (clock_started_) RebaseLocked(last_shown_ms_, Clock::now());
  }
  hooks_.audio->Flush();  // sound plays at normal speed only
  present_cv_.NotifyAll();
  demux_cv_.NotifyAll();
  return true;
}

bool Player::Step() {
  if (OnOwnThread()) return Fail(ORVA_REF_ERR_WRONG_THREAD);
  MutexLock lock(mu_);
  paused_ = true;
  // Each call waits for its own number, so concurrent Steps each need a frame of their own.
  const std::uint64_t request = ++step_requests_;
  present_cv_.NotifyAll();
  hooks_.audio->Flush();
  const Clock::time_point deadline = Clock::now() + kAnswerTimeout;
  while (!stop_ && steps_done_ < request) {
    if (!api_cv_.WaitUntil(mu_, deadline)) break;
  }
  // The outcome is read from the state and not from the wait's result, so a step finished right at
  // the deadline still succeeds.
  if (stop_) return Fail(ORVA_REF_ERR_NOT_PLAYING);
  if (steps_done_ < request) return Fail(ORVA_REF_ERR_TIMEOUT);
  if (!step_ok_) return Fail(ORVA_REF_ERR_END_OF_MEDIA);
  return true;
}

// Serials compare with >=, so a picture of seek 4 also answers a waiting seek 3. The end of the
// media counts once the queue is empty and nothing is being shown, as a queued frame may still be
// the answer. Without video no picture will come, so it is enough that the demux thread has
// adopted the serial.
bool Player::SeekAnsweredLocked(int request) const {
  return stop_ || source_failed_ || presented_serial_ >= request ||
         (eof_serial_ >= request && video_queue_.empty() && !showing_) ||
         (media_known_ && !has_video_ && serial_ >= request);
}

bool Player::Seek(std::int64_t ms) {
  if (OnOwnThread()) return Fail(ORVA_REF_ERR_WRONG_THREAD);
  if (!file_) return Fail(ORVA_REF_ERR_WRONG_MODE);
  MutexLock lock(mu_);
  seek_pending_ = true;
  // There is one target: a later Seek overwrites one not yet performed. Negative times become 0.
  seek_target_ms_ = std::max<std::int64_t>(ms, 0);
  const int request = ++requested_serial_;
  demux_cv_.NotifyAll();
  present_cv_.NotifyAll();
  const Clock::time_point deadline = Clock::now() + kAnswerTimeout;
  while (!SeekAnsweredLocked(request)) {
    if (!api_cv_.WaitUntil(mu_, deadline)) break;
  }
  // A stop also counts as an answer above, so it is told apart first.
  if (stop_) return Fail(ORVA_REF_ERR_NOT_PLAYING);
  if (!SeekAnsweredLocked(request)) return Fail(ORVA_REF_ERR_TIMEOUT);
  if (source_failed_ || seek_failed_serial_ == request) return Fail(ORVA_REF_ERR_SEEK_FAILED);
  return true;
}

}  // namespace orva_ref
