#include "ref_player.h"

#include <algorithm>
#include <cmath>

#include "ref_audio.h"
#include "ref_common.h"
#include "ref_frame_callback.h"
#include "ref_record.h"
#include "ref_render.h"
#include "ref_snapshot.h"
#include "ref_stream_input.h"

namespace orva_ref {

namespace {
using std::chrono::milliseconds;

constexpr std::size_t kVideoQueueFrames = 6;
constexpr std::int64_t kAudioAheadMs = 3000;      // beside video: older audio goes
constexpr std::int64_t kAudioOnlyQueueMs = 1000;  // without video: the demux waits
constexpr auto kAudioLead = milliseconds(40);     // audio goes to the device this early
constexpr auto kAudioTooLate = milliseconds(200);
constexpr auto kRenderLateness = milliseconds(80);
constexpr auto kStallLateness = milliseconds(500);
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
constexpr int kMaxSpeedExp = 4;  // 16 times either way
constexpr int kMaxReadErrors = 64;
constexpr std::int64_t kDefaultFrameMs = 40;  // a frame's length while the rate is unknown
// Live streams (orva_reference.h): the clock gains this share of the time
// spent at the live edge, and starts again at a frame that is ahead of it by
// more than the larger of ORVA_REF_LIVE_RESTART_MS and this many frames.
constexpr double kLiveCatchUp = ORVA_REF_LIVE_CATCH_UP_PERCENT / 100.0;
constexpr int kLiveRestartFrames = 3;
constexpr auto kLiveCatchUpTick = milliseconds(5);

int FrameRateOf(const MediaSource& source) {
  if (source.video < 0) return 0;
  AVRational rate = av_guess_frame_rate(source.fmt, source.fmt->streams[source.video], nullptr);
  if (rate.num <= 0 || rate.den <= 0) return 0;
  return static_cast<int>(std::lround(av_q2d(rate)));
}
}  // namespace

Player::Player(MediaSource* file, std::shared_ptr<StreamInput> stream, PlayerHooks hooks,
               int threads)
    : file_(file), stream_(std::move(stream)), hooks_(hooks), threads_(threads) {}

Player::~Player() { Stop(); }

bool Player::Start(QvWindowHandle window) {
  renderer_ = NewWindowOutput();
  if (window != 0) {
    std::int32_t error = ORVA_REF_OK;
    if (!renderer_->SetWindow(window, &error)) return Fail(error);
  }
  window_ = window;
  if (stream_) stream_->SetInterrupted(false);
  try {
    demux_thread_ = std::thread(&Player::DemuxMain, this);
    present_thread_ = std::thread(&Player::PresentMain, this);
  } catch (const std::system_error&) {
    Stop();
    return Fail(ORVA_REF_ERR_INTERNAL);
  }
  started_ = true;
  return true;
}

void Player::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  demux_cv_.notify_all();
  present_cv_.notify_all();
  api_cv_.notify_all();
  if (stream_) stream_->SetInterrupted(true);
  // The ports never stop a player from its own threads; if that ever
  // happened, joining would throw.
  for (std::thread* thread : {&demux_thread_, &present_thread_}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
  if (stream_ && started_) stream_->SetInterrupted(false);
  started_ = false;
  video_queue_.clear();
  audio_queue_.clear();
  renderer_.reset();
}

bool Player::OnOwnThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == demux_id_.load() || self == present_id_.load();
}

bool Player::PlayNormal(QvWindowHandle window) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
    speed_exp_ = 0;
    if (step_requests_ > steps_done_) {
      steps_done_ = step_requests_;  // a waiting step gives way to play
      step_ok_ = false;
    }
    if (window != window_) {
      window_ = window;
      window_changed_ = true;
    }
    if (clock_started_) RebaseLocked(last_shown_ms_, Clock::now());
  }
  demux_cv_.notify_all();
  present_cv_.notify_all();
  api_cv_.notify_all();
  return true;
}

bool Player::Pause() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    paused_ = true;
    // A frame being shown right now still counts: wait for it, so the
    // position read after Pause is the one that holds.
    if (!OnOwnThread()) api_cv_.wait(lock, [&] { return stop_ || !showing_; });
  }
  hooks_.audio->Flush();
  present_cv_.notify_all();
  return true;
}

bool Player::Resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (paused_ && clock_started_) RebaseLocked(last_shown_ms_, Clock::now());
    paused_ = false;
  }
  present_cv_.notify_all();
  demux_cv_.notify_all();
  return true;
}

bool Player::ChangeSpeed(int direction) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int next = speed_exp_ + direction;
    if (next > kMaxSpeedExp || next < -kMaxSpeedExp) return Fail(ORVA_REF_ERR_SPEED_LIMIT);
    speed_exp_ = next;
    if (clock_started_) RebaseLocked(last_shown_ms_, Clock::now());
  }
  hooks_.audio->Flush();  // sound plays at normal speed only
  present_cv_.notify_all();
  demux_cv_.notify_all();
  return true;
}

bool Player::Step() {
  if (OnOwnThread()) return Fail(ORVA_REF_ERR_WRONG_THREAD);
  std::unique_lock<std::mutex> lock(mu_);
  paused_ = true;
  const std::uint64_t request = ++step_requests_;
  present_cv_.notify_all();
  hooks_.audio->Flush();
  const bool answered =
      api_cv_.wait_for(lock, kAnswerTimeout, [&] { return stop_ || steps_done_ >= request; });
  if (stop_) return Fail(ORVA_REF_ERR_NOT_PLAYING);
  if (!answered) return Fail(ORVA_REF_ERR_TIMEOUT);
  if (!step_ok_) return Fail(ORVA_REF_ERR_END_OF_MEDIA);
  return true;
}

bool Player::Seek(std::int64_t ms) {
  if (OnOwnThread()) return Fail(ORVA_REF_ERR_WRONG_THREAD);
  if (!file_) return Fail(ORVA_REF_ERR_WRONG_MODE);
  std::unique_lock<std::mutex> lock(mu_);
  seek_pending_ = true;
  seek_target_ms_ = std::max<std::int64_t>(ms, 0);
  const int request = ++requested_serial_;
  demux_cv_.notify_all();
  present_cv_.notify_all();
  const bool answered = api_cv_.wait_for(lock, kAnswerTimeout, [&] {
    return stop_ || source_failed_ || presented_serial_ >= request ||
           (eof_serial_ >= request && video_queue_.empty() && !showing_) ||
           (media_known_ && !has_video_ && serial_ >= request);
  });
  if (stop_) return Fail(ORVA_REF_ERR_NOT_PLAYING);
  if (!answered) return Fail(ORVA_REF_ERR_TIMEOUT);
  if (source_failed_ || seek_failed_serial_ == request) return Fail(ORVA_REF_ERR_SEEK_FAILED);
  return true;
}

// ---- demux and decode thread ----

void Player::FailSource() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    source_failed_ = true;
    eof_serial_ = serial_;
  }
  present_cv_.notify_all();
  api_cv_.notify_all();
}

bool Player::SeekSource(MediaSource* source, std::int64_t ms) {
  const std::int64_t ts = source->start_time + av_rescale(ms, AV_TIME_BASE, 1000);
  if (avformat_seek_file(source->fmt, -1, INT64_MIN, ts, ts, 0) >= 0) return true;
  return av_seek_frame(source->fmt, -1, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

void Player::DemuxMain() {
  demux_id_.store(std::this_thread::get_id());
  SetPlayerThreadPort(hooks_.port);
  std::unique_ptr<MediaSource> owned;
  MediaSource* source = file_;
  if (source == nullptr) {
    std::int32_t error = ORVA_REF_OK;
    owned = OpenStreamSource(stream_.get(), &error);
    source = owned.get();
    if (source == nullptr) {
      FailSource();
      return;
    }
  }
  DecoderPtr video;
  DecoderPtr audio;
  if (source->video >= 0) video.reset(OpenDecoder(*source, source->video, threads_));
  if (source->audio >= 0) audio.reset(OpenDecoder(*source, source->audio, 1));
  if (!video && !audio) {
    FailSource();
    return;
  }
  if (source->played && !source->is_stream) SeekSource(source, 0);
  source->played = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    media_known_ = true;
    has_video_ = static_cast<bool>(video);
    frame_rate_ = FrameRateOf(*source);
  }
  api_cv_.notify_all();
  DecodeState state;
  state.source = source;
  state.video = video.get();
  state.audio = audio.get();
  state.picture_started = !source->is_stream;
  DemuxLoop(&state);
}

bool Player::QueueFullLocked() const {
  if (has_video_) return video_queue_.size() >= kVideoQueueFrames;
  return AudioQueuedMsLocked() >= kAudioOnlyQueueMs;
}

std::int64_t Player::AudioQueuedMsLocked() const {
  if (audio_queue_.empty()) return 0;
  const AudioItem& last = audio_queue_.back();
  const std::int64_t last_ms =
      static_cast<std::int64_t>(last.samples.size() / kAudioChannels) * 1000 / kAudioRate;
  return last.ms + last_ms - audio_queue_.front().ms;
}

void Player::DemuxLoop(DecodeState* state) {
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  Resampler resampler;
  if (!packet || !frame) {
    FailSource();
    return;
  }
  for (;;) {
    const DemuxWork work = WaitForDemuxWork(state);
    if (work.stop) return;
    if (work.seek) {
      SeekStep(state, work.target_ms);
    } else if (!ReadStep(state, packet.get(), frame.get(), &resampler)) {
      DrainAtEnd(state, frame.get(), &resampler);
    }
  }
}

Player::DemuxWork Player::WaitForDemuxWork(DecodeState* state) {
  DemuxWork work;
  bool want_audio = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    demux_cv_.wait(
        lock, [&] { return stop_ || seek_pending_ || (!state->at_end && !QueueFullLocked()); });
    if (stop_) {
      work.stop = true;
      return work;
    }
    if (seek_pending_) {
      seek_pending_ = false;
      work.seek = true;
      work.target_ms = seek_target_ms_;
      serial_ = requested_serial_;
      video_queue_.clear();
      audio_queue_.clear();
      eof_serial_ = -1;
    }
    state->serial = serial_;
    // Media without video keeps time by its audio, heard or not.
    want_audio =
        state->audio != nullptr && (!has_video_ || (hooks_.audio->on() && speed_exp_ == 0));
  }
  if (want_audio != state->audio_active) {
    // Audio resumes after packets were skipped: start the decoder afresh.
    if (want_audio) avcodec_flush_buffers(state->audio);
    state->audio_active = want_audio;
  }
  return work;
}

void Player::SeekStep(DecodeState* state, std::int64_t target_ms) {
  state->at_end = false;
  state->read_errors = 0;
  state->fallback.reset();
  if (SeekSource(state->source, target_ms)) {
    state->drop_before_ms = target_ms;
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    seek_failed_serial_ = state->serial;
    state->drop_before_ms = INT64_MIN;
  }
  if (state->video != nullptr) avcodec_flush_buffers(state->video);
  if (state->audio != nullptr) avcodec_flush_buffers(state->audio);
}

bool Player::ReadStep(DecodeState* state, AVPacket* packet, AVFrame* frame, Resampler* resampler) {
  MediaSource* source = state->source;
  const int ret = av_read_frame(source->fmt, packet);
  if (ret < 0) {
    if (ret == AVERROR_EXIT) return true;  // being stopped
    return ret != AVERROR_EOF && !avio_feof(source->fmt->pb) &&
           ++state->read_errors < kMaxReadErrors;
  }
  state->read_errors = 0;
  if (source->is_stream) PrepareStreamPacket(state, packet);
  if (state->video != nullptr && packet->stream_index == source->video) {
    DecodeVideo(state, packet, frame);
  } else if (state->audio_active && packet->stream_index == source->audio) {
    DecodeAudio(state, packet, frame, resampler);
  }
  TapRecord(state, packet);
  av_packet_unref(packet);
  return true;
}

void Player::TapRecord(DecodeState* state, const AVPacket* packet) {
  // A stream's record reads its own copy of the input (see ref_record.h);
  // a file's takes what this thread reads.
  if (state->source->is_stream) return;
  hooks_.record->OnPacket(*state->source, packet);
}

void Player::PrepareStreamPacket(DecodeState* state, AVPacket* packet) {
  MediaSource* source = state->source;
  const AVStream* stream = source->fmt->streams[packet->stream_index];
  StreamTimeline& timeline = stream_->timeline();
  if (packet->pos >= 0) {
    // A discontinuity indicator since this stream's last packet (on any
    // PID: a new time base concerns them all).
    const std::uint64_t at = source->input_offset + static_cast<std::uint64_t>(packet->pos);
    auto last = state->last_pos.find(stream->id);
    if (last != state->last_pos.end() && stream_->DiscontinuityIn(last->second, at)) {
      timeline.MarkDiscontinuity(stream->id);
    }
    state->last_pos[stream->id] = at;
  }
  timeline.Map(stream->id, stream->time_base, packet);
  source->start_time = timeline.origin();
}

void Player::DrainAtEnd(DecodeState* state, AVFrame* frame, Resampler* resampler) {
  // Frame threading holds frames back: drain the decoders.
  bool complete = true;
  if (state->video != nullptr) complete = DecodeVideo(state, nullptr, frame);
  if (complete && state->audio_active) complete = DecodeAudio(state, nullptr, frame, resampler);
  if (complete && state->fallback) {
    // A seek beyond the last frame shows the last frame.
    const MediaSource& source = *state->source;
    const std::int64_t ts = state->fallback->best_effort_timestamp;
    const std::int64_t ms =
        ts == AV_NOPTS_VALUE ? state->drop_before_ms : source.ToMs(ts, source.video);
    state->drop_before_ms = INT64_MIN;
    complete = EnqueueVideo(state->fallback.get(), ms, state->serial);
    state->fallback.reset();
  }
  if (complete) {
    std::lock_guard<std::mutex> lock(mu_);
    if (serial_ == state->serial) eof_serial_ = state->serial;
  }
  state->at_end = true;
  present_cv_.notify_all();
  api_cv_.notify_all();
}

bool Player::PictureUsable(DecodeState* state, const AVFrame* frame) const {
  if (state->picture_started) return true;
  // Joining a stream: nothing before a key frame that decoded without
  // concealment, so no grey or half-built picture is ever shown.
  if (!frame->key_frame || frame->decode_error_flags != 0 ||
      (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    return false;
  }
  state->picture_started = true;
  return true;
}

void Player::LearnFrameRate(const DecodeState& state, std::int64_t ms) {
  if (!state.source->is_stream) return;
  // A stream has no probe that measured its rate: the decoder's (from the
  // parameter sets), else the distance of two frames.
  const AVRational rate = state.video->framerate;
  int learned = 0;
  if (rate.num > 0 && rate.den > 0) {
    learned = static_cast<int>(std::lround(av_q2d(rate)));
  } else if (state.last_video_ms != INT64_MIN) {
    const std::int64_t interval = ms - state.last_video_ms;
    if (interval > 0 && interval <= 1000) {
      learned = static_cast<int>((1000 + interval / 2) / interval);
    }
  }
  if (learned <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  frame_rate_ = learned;
}

bool Player::DecodeVideo(DecodeState* state, const AVPacket* packet, AVFrame* frame) {
  const MediaSource& source = *state->source;
  if (avcodec_send_packet(state->video, packet) < 0 && packet != nullptr) return true;
  for (;;) {
    if (avcodec_receive_frame(state->video, frame) < 0) return true;
    if (!PictureUsable(state, frame)) {
      av_frame_unref(frame);
      continue;
    }
    const std::int64_t ts = frame->best_effort_timestamp;
    const std::int64_t ms =
        ts == AV_NOPTS_VALUE ? state->next_video_ms : source.ToMs(ts, source.video);
    int frame_rate = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      frame_rate = frame_rate_;
    }
    if (frame_rate == 0) LearnFrameRate(*state, ms);
    state->last_video_ms = ms;
    state->next_video_ms = ms + (frame_rate > 0 ? 1000 / frame_rate : kDefaultFrameMs);
    if (ms < state->drop_before_ms) {
      // Decoded on the way to a seek target: kept only as the fallback.
      if (!state->fallback) state->fallback.reset(av_frame_alloc());
      av_frame_unref(state->fallback.get());
      av_frame_move_ref(state->fallback.get(), frame);
      continue;
    }
    state->drop_before_ms = INT64_MIN;
    state->fallback.reset();
    const bool queued = EnqueueVideo(frame, ms, state->serial);
    av_frame_unref(frame);
    if (!queued) return false;
  }
}

bool Player::DecodeAudio(DecodeState* state, const AVPacket* packet, AVFrame* frame,
                         Resampler* resampler) {
  const MediaSource& source = *state->source;
  if (avcodec_send_packet(state->audio, packet) < 0 && packet != nullptr) return true;
  for (;;) {
    if (avcodec_receive_frame(state->audio, frame) < 0) return true;
    const std::int64_t ts = frame->best_effort_timestamp;
    AudioItem item;
    // Frames without a timestamp (the later frames of a packet) follow on.
    item.ms = ts == AV_NOPTS_VALUE ? state->next_audio_ms : source.ToMs(ts, source.audio);
    if (frame->sample_rate > 0) {
      state->next_audio_ms = item.ms + std::int64_t{frame->nb_samples} * 1000 / frame->sample_rate;
    }
    item.serial = state->serial;
    const bool wanted =
        item.ms >= state->drop_before_ms && resampler->Convert(frame, &item.samples);
    av_frame_unref(frame);
    if (wanted && !item.samples.empty()) EnqueueAudio(std::move(item));
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || seek_pending_) return false;
  }
}

bool Player::EnqueueVideo(AVFrame* frame, std::int64_t ms, int serial) {
  FramePtr copy(av_frame_alloc());
  if (!copy) return true;
  av_frame_move_ref(copy.get(), frame);
  std::unique_lock<std::mutex> lock(mu_);
  demux_cv_.wait(lock,
                 [&] { return stop_ || seek_pending_ || video_queue_.size() < kVideoQueueFrames; });
  if (stop_ || seek_pending_) return false;
  video_queue_.push_back(VideoItem{std::move(copy), ms, serial});
  present_cv_.notify_one();
  return true;
}

void Player::EnqueueAudio(AudioItem item) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!has_video_) {
    demux_cv_.wait(
        lock, [&] { return stop_ || seek_pending_ || AudioQueuedMsLocked() < kAudioOnlyQueueMs; });
    if (stop_ || seek_pending_) return;
  }
  audio_queue_.push_back(std::move(item));
  while (has_video_ && AudioQueuedMsLocked() > kAudioAheadMs) audio_queue_.pop_front();
  present_cv_.notify_one();
}

// ---- presentation thread ----

Player::Clock::time_point Player::DueLocked(std::int64_t ms) const {
  const double wall_ms = static_cast<double>(ms - base_ms_) / std::ldexp(1.0, speed_exp_);
  return base_wall_ + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double, std::milli>(wall_ms));
}

void Player::RebaseLocked(std::int64_t ms, Clock::time_point now) {
  clock_started_ = true;
  base_ms_ = ms;
  base_wall_ = now;
}

Player::Clock::time_point Player::PumpAudioLocked(Clock::time_point now) {
  if (audio_queue_.empty() || paused_) return Clock::time_point::max();
  if (!has_video_ && !clock_started_) RebaseLocked(audio_queue_.front().ms, now);
  if (!clock_started_) return Clock::time_point::max();  // starts with the first picture
  const bool audible = speed_exp_ == 0 && hooks_.audio->on();
  while (!audio_queue_.empty()) {
    AudioItem& item = audio_queue_.front();
    if (item.serial == serial_) {
      const Clock::time_point due = DueLocked(item.ms);
      if (due - kAudioLead > now) return due - kAudioLead;
      if (audible && now - due < kAudioTooLate) {
        hooks_.audio->Push(item.samples.data(), item.samples.size());
      }
      if (!has_video_) {
        last_shown_ms_ = item.ms;
        hooks_.play_time_ms->store(item.ms);
      }
    }
    audio_queue_.pop_front();
    demux_cv_.notify_one();
  }
  return Clock::time_point::max();
}

bool Player::AtLiveEdgeLocked() const {
  return stream_ && speed_exp_ == 0 && stream_->ReaderWaiting();
}

Player::Clock::duration Player::FrameIntervalLocked() const {
  return milliseconds(frame_rate_ > 0 ? 1000 / frame_rate_ : kDefaultFrameMs);
}

Player::Clock::time_point Player::HeadDueLocked(const VideoItem& next, bool discontinuity,
                                                bool stepping, Clock::time_point now) {
  if (!clock_started_ || discontinuity || stepping) return now;
  Clock::time_point due = DueLocked(next.ms);
  const bool live_edge = AtLiveEdgeLocked() && !paused_;
  if (!live_edge || due <= now) {
    catching_up_ = false;
    return due;
  }
  // Live edge: every pushed byte is read and this frame still waits, so the
  // clock runs behind the source. Far behind (a jump the timeline let
  // through): start again here. Slightly behind: gain a little per second.
  const Clock::duration far = std::max<Clock::duration>(milliseconds(ORVA_REF_LIVE_RESTART_MS),
                                                        kLiveRestartFrames * FrameIntervalLocked());
  if (due - now > far) {
    catching_up_ = false;
    RebaseLocked(next.ms, now);
    return now;
  }
  if (catching_up_) {
    const auto gain =
        std::chrono::duration_cast<Clock::duration>((now - catch_up_since_) * kLiveCatchUp);
    base_wall_ -= std::min<Clock::duration>(gain, due - now);
    due = DueLocked(next.ms);
  }
  catching_up_ = true;
  catch_up_since_ = now;
  return due;
}

void Player::ShowHeadLocked(std::unique_lock<std::mutex>* lock, Clock::time_point now,
                            Clock::time_point due, bool discontinuity, bool stepping) {
  VideoItem item = std::move(video_queue_.front());
  video_queue_.pop_front();
  demux_cv_.notify_one();
  const auto lateness = now - due;
  // A late frame is not drawn while a later one waits (catching up); a
  // stream's late frame with nothing behind it is the newest picture there is.
  const bool catch_up = !stream_ || !video_queue_.empty();
  const bool render = lateness < kRenderLateness || discontinuity || stepping || !catch_up;
  // After a stall the clock starts again from the late frame; a stream only
  // when the lateness is the source's (at the live edge): a backlog that
  // arrives late is shown quickly instead, so the delay does not grow.
  const bool stalled = lateness > kStallLateness && (!stream_ || AtLiveEdgeLocked());
  if (!clock_started_ || discontinuity || stepping || stalled) RebaseLocked(item.ms, now);
  last_shown_ms_ = item.ms;
  const std::uint32_t number = ++frames_shown_;
  const int frame_rate = frame_rate_;
  showing_ = true;
  lock->unlock();
  Show(item, render, number, frame_rate);
  lock->lock();
  showing_ = false;
  presented_serial_ = item.serial;
  if (stepping) {
    ++steps_done_;
    step_ok_ = true;
  }
  api_cv_.notify_all();
}

void Player::PresentMain() {
  present_id_.store(std::this_thread::get_id());
  SetPlayerThreadPort(hooks_.port);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (window_changed_) {
      window_changed_ = false;
      const QvWindowHandle window = window_;
      lock.unlock();
      std::int32_t error = ORVA_REF_OK;
      renderer_->SetWindow(window, &error);
      lock.lock();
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
        api_cv_.notify_all();
      }
      if (audio_wake == Clock::time_point::max()) {
        present_cv_.wait(lock);
      } else {
        present_cv_.wait_until(lock, audio_wake);
      }
      continue;
    }
    const VideoItem& next = video_queue_.front();
    // The first frame, and the first after a seek, show at once, paused or not.
    const bool discontinuity = next.serial != presented_serial_;
    if (paused_ && !stepping && !discontinuity) {
      present_cv_.wait(lock);
      continue;
    }
    const Clock::time_point due = HeadDueLocked(next, discontinuity, stepping, now);
    if (due > now) {
      // While catching up, look again soon: the clock moves towards the frame.
      const Clock::time_point recheck = catching_up_ ? now + kLiveCatchUpTick : due;
      present_cv_.wait_until(lock, std::min({due, audio_wake, recheck}));
      continue;
    }
    ShowHeadLocked(&lock, now, due, discontinuity, stepping);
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
