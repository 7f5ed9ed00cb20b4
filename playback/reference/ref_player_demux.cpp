// The demux and decode thread's work: opens the media, reads its packets,
// decodes them and queues the frames and audio for the presentation thread;
// hands each packet of a file to the port's record.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ref_audio.h"
#include "ref_common.h"
#include "ref_first_picture.h"
#include "ref_frame_pool.h"
#include "ref_log.h"
#include "ref_player.h"
#include "ref_record.h"
#include "ref_stream_input.h"

namespace orva_ref {

namespace {
// Decoded pictures queued for the presentation thread: a file keeps a few
// for smooth play; a live stream shows each at once and queues one, so a
// port of a one-reference stream has two pictures in use (the one shown,
// which is also the decoder's reference, and the one decoded next). What a
// live delay holds back waits as packets (HeldFramesLocked), and so does
// the next packet while a picture waits: a 1080p picture takes 3 MiB, its
// packet some KiB.
constexpr std::size_t kFileVideoQueueFrames = 6;
constexpr std::size_t kLiveVideoQueueFrames = 1;
// The most pictures a live delay holds back as packets.
constexpr std::size_t kLiveHeldFrames = 4;
// MPEG-PS and MPEG-TS muxers place audio up to about a second behind the
// video of the same time: with the frame queue full, video packets go to a
// backlog until the audio queued covers this much, or the backlog is full.
constexpr std::int64_t kAudioReadAheadMs = 500;
constexpr std::size_t kVideoBacklogPackets = 100;
constexpr std::size_t kVideoBacklogBytes = 8 * 1024 * 1024;
constexpr std::int64_t kAudioAheadMs = 3000;      // beside video: older audio goes
constexpr std::int64_t kAudioOnlyQueueMs = 1000;  // without video: the demux waits
constexpr int kMaxReadErrors = 64;
constexpr int kDecodeCostFall = 32;  // the decode cost falls by 1/32 per frame

// Returns 0 for an unknown rate; DecodeVideo then asks LearnFrameRate and spaces frames by
// kDefaultFrameMs meanwhile.
int FrameRateOf(const MediaSource& source) {
  if (source.video < 0) return 0;
  AVRational rate = av_guess_frame_rate(source.fmt, source.fmt->streams[source.video], nullptr);
  if (rate.num <= 0 || rate.den <= 0) return 0;
  // Rounds to whole frames per second: 30000/1001 is 29.97 and gives 30.
  return static_cast<int>(std::lround(av_q2d(rate)));
}
}  // namespace

void Player::FailSource(std::int32_t code) {
  std::int32_t none = ORVA_REF_OK;
  if (code != ORVA_REF_OK && failure_.compare_exchange_strong(none, code)) {
    // Told without allocating: memory may be what is missing.
    char line[96];
    std::snprintf(
        line, sizeof line, "port %d: %s (code %d), play stopped", static_cast<int>(hooks_.port),
        code == ORVA_REF_ERR_NO_MEMORY ? "out of memory" : "failure", static_cast<int>(code));
    LogLine(line);
  }
  {
    MutexLock lock(mu_);
    source_failed_ = true;
    eof_serial_ = serial_;
  }
  present_cv_.NotifyAll();
  api_cv_.NotifyAll();
  demux_cv_.NotifyAll();
}

void Player::RunGuarded(void (Player::*body)()) {
  try {
    (this->*body)();
  } catch (...) {
    FailSource(ErrorOfCurrentException());
  }
}

bool Player::SeekSource(MediaSource* source, std::int64_t ms) {
  // The start of a stream file (TS, PS) is its first byte: a search by
  // timestamp may land past the first key frame there.
  if (ms <= 0 && (source->fmt->iformat->flags & AVFMT_TS_DISCONT) != 0 &&
      av_seek_frame(source->fmt, -1, 0, AVSEEK_FLAG_BYTE) >= 0) {
    return true;
  }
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
      start_reserve_.reset();
      FailSource(error == ORVA_REF_ERR_NO_MEMORY ? error : ORVA_REF_OK);
      return;
    }
  }
  // The pictures' pool outlives the decoder: the queue and the shown frame
  // hold one each besides the decoder's own.
  const std::size_t queue_frames = file_ != nullptr ? kFileVideoQueueFrames : kLiveVideoQueueFrames;
  FramePool pictures(static_cast<int>(queue_frames) + 1, std::move(start_reserve_));
  DecoderPtr video;
  DecoderPtr audio;
  std::int32_t error = ORVA_REF_OK;
  if (source->video >= 0) {
    video.reset(OpenDecoder(*source, source->video, threads_, &error, &pictures));
  }
  if (source->audio >= 0) audio.reset(OpenDecoder(*source, source->audio, 1, &error));
  if (!video) pictures.DropStartReserve();
  if (error == ORVA_REF_ERR_NO_MEMORY || (!video && !audio)) {
    FailSource(error == ORVA_REF_ERR_NO_MEMORY ? error : ORVA_REF_OK);
    return;
  }
  if (source->played && !source->is_stream) SeekSource(source, 0);
  source->played = true;
  {
    MutexLock lock(mu_);
    media_known_ = true;
    has_video_ = static_cast<bool>(video);
    has_audio_ = static_cast<bool>(audio);
    frame_rate_ = FrameRateOf(*source);
  }
  api_cv_.NotifyAll();
  DecodeState state;
  state.source = source;
  state.video = video.get();
  state.audio = audio.get();
  state.pictures = &pictures;
  state.first_picture = FirstPictureGate(!source->is_stream);
  DemuxLoop(&state);
}

std::size_t Player::VideoQueueFramesLocked() const {
  return file_ != nullptr ? kFileVideoQueueFrames : kLiveVideoQueueFrames;
}

std::size_t Player::HeldFramesLocked() const {
  // The pictures the live delay holds back are read ahead too, and one
  // more packet, so that the reader reaches the live edge (where the clock
  // learns it runs behind) while a picture waits in the queue: without it
  // the reader waited for the show instead, and the clock never caught up
  // (~12 ms more at camera pace).
  if (file_ != nullptr) return 0;
  const Clock::duration interval = FrameIntervalLocked();
  const Clock::duration hold = LiveHoldLocked();
  const auto held = static_cast<std::size_t>((hold + interval / 2) / interval);
  return std::min(kLiveHeldFrames, held) + 1;
}

bool Player::WantAudioLocked(const DecodeState& state) const {
  // Media without video keeps time by its audio, heard or not.
  return state.audio != nullptr && (!has_video_ || (hooks_.audio->on() && speed_exp_ == 0));
}

bool Player::DemuxBlockedLocked(const DecodeState& state) const {
  if (state.at_end || failure() != ORVA_REF_OK) return true;
  if (!has_video_) return AudioQueuedMsLocked() >= kAudioOnlyQueueMs;
  if (video_queue_.size() < VideoQueueFramesLocked()) return false;
  if (state.video_backlog.size() < HeldFramesLocked() && !VideoBacklogFull(state)) return false;
  // Reading on into the backlog only serves the audio behind it; a live
  // stream's audio waits as long as its pictures are held in the queue besides.
  const std::int64_t read_ahead_ms =
      kAudioReadAheadMs +
      std::chrono::duration_cast<std::chrono::milliseconds>(LiveHoldLocked()).count();
  return !WantAudioLocked(state) || AudioQueuedMsLocked() >= read_ahead_ms ||
         VideoBacklogFull(state);
}

bool Player::VideoBacklogFull(const DecodeState& state) {
  return state.video_backlog.size() >= kVideoBacklogPackets ||
         state.video_backlog_bytes >= kVideoBacklogBytes;
}

// Measures from the start of the first item to the end of the last, so gaps between timestamps
// count too. Items at 1000 and 1040 ms, the last 20 ms long, give 1040 + 20 - 1000 = 60.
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
    FailSource(ORVA_REF_ERR_NO_MEMORY);
    return;
  }
  // A stream's read waits for input: what the backlog holds is decoded first,
  // as far as the queue has room; the rest when the queue makes room.
  struct WaitHookScope {
    StreamReader* reader;
    ~WaitHookScope() {
      if (reader != nullptr) reader->before_wait = nullptr;
    }
  } hook{state->source->reader.get()};
  if (hook.reader != nullptr) {
    AVFrame* drain_frame = frame.get();
    hook.reader->before_wait = [this, state, drain_frame] {
      DecodeVideoBacklog(state, drain_frame);
      return !state->video_backlog.empty();
    };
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
    MutexLock lock(mu_);
    while (!stop_ && !seek_pending_ && DemuxBlockedLocked(*state)) demux_cv_.Wait(mu_);
    // A play stopped for a failure gives its decoders and pictures back at
    // once: the memory may be what another port needs.
    if (stop_ || failure() != ORVA_REF_OK) {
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
    want_audio = WantAudioLocked(*state);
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
  // Backlog, fallback and error count belong to the old position; the byte total must be cleared
  // along with the packets it counts.
  state->video_backlog.clear();
  state->video_backlog_bytes = 0;
  if (SeekSource(state->source, target_ms)) {
    state->drop_before_ms = target_ms;
  } else {
    MutexLock lock(mu_);
    seek_failed_serial_ = state->serial;
    // With no seek made, nothing is dropped and reading goes on from where the source stands.
    state->drop_before_ms = INT64_MIN;
  }
  // Flushing removes frames of the old position. It also lets a decoder that was drained at the
  // end accept packets again.
  if (state->video != nullptr) avcodec_flush_buffers(state->video);
  if (state->audio != nullptr) avcodec_flush_buffers(state->audio);
}

bool Player::ReadStep(DecodeState* state, AVPacket* packet, AVFrame* frame, Resampler* resampler) {
  MediaSource* source = state->source;
  DecodeVideoBacklog(state, frame);
  if (VideoBacklogFull(*state)) return true;
  const int ret = ReadPacket(source, packet);
  if (ret < 0) {
    if (ret == AVERROR_EXIT) return true;  // being stopped
    if (ret == AVERROR(ENOMEM)) {
      FailSource(ORVA_REF_ERR_NO_MEMORY);
      return true;
    }
    return ret != AVERROR_EOF && !avio_feof(source->fmt->pb) &&
           ++state->read_errors < kMaxReadErrors;
  }
  state->read_errors = 0;
  if (source->is_stream) PrepareStreamPacket(state, packet);
  TapRecord(state, packet);
  if (state->video != nullptr && packet->stream_index == source->video) {
    // Decode order holds: a packet goes behind any the backlog keeps.
    if (state->video_backlog.empty() && VideoQueueOpen()) {
      DecodeVideo(state, packet, frame);
    } else if (PacketPtr queued{av_packet_alloc()}) {
      av_packet_move_ref(queued.get(), packet);
      state->video_backlog_bytes += static_cast<std::size_t>(queued->size);
      state->video_backlog.push_back(std::move(queued));
    } else {
      FailSource(ORVA_REF_ERR_NO_MEMORY);
    }
  } else if (state->audio_active && packet->stream_index == source->audio) {
    DecodeAudio(state, packet, frame, resampler);
  }
  av_packet_unref(packet);
  return true;
}

// Returns false when a stop or seek interrupts it. Packets not yet decoded then stay in the
// backlog, and SeekStep clears them.
bool Player::DrainVideoBacklog(DecodeState* state, AVFrame* frame) {
  bool complete = true;
  while (complete && !state->video_backlog.empty()) {
    PacketPtr packet = std::move(state->video_backlog.front());
    state->video_backlog.pop_front();
    state->video_backlog_bytes -= static_cast<std::size_t>(packet->size);
    complete = DecodeVideo(state, packet.get(), frame);
  }
  return complete;
}

bool Player::VideoQueueOpen() {
  MutexLock lock(mu_);
  // The picture being shown replaces the last one in the snapshot store only
  // once it is drawn: a decode begun meanwhile would take a third picture.
  // Show's callee may call nothing that waits for this thread.
  while (file_ == nullptr && showing_ && !stop_ && !seek_pending_) api_cv_.Wait(mu_);
  return !stop_ && !seek_pending_ && video_queue_.size() < VideoQueueFramesLocked();
}

void Player::DecodeVideoBacklog(DecodeState* state, AVFrame* frame) {
  while (!state->video_backlog.empty() && VideoQueueOpen()) {
    PacketPtr packet = std::move(state->video_backlog.front());
    state->video_backlog.pop_front();
    state->video_backlog_bytes -= static_cast<std::size_t>(packet->size);
    // The result can be ignored: the stop or seek that makes it false also makes VideoQueueOpen
    // false, which ends the loop.
    DecodeVideo(state, packet.get(), frame);
  }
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
  NoteArrival(*state, packet);
}

void Player::NoteArrival(const DecodeState& state, const AVPacket* packet) {
  const MediaSource& source = *state.source;
  const bool video = packet->stream_index == source.video;
  if (!video && packet->stream_index != source.audio) return;
  const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (ts == AV_NOPTS_VALUE) return;
  // Its data had come when the byte at its payload's length past its start
  // was pushed (a little before its last, which TS headers move on); a
  // picture is ready a decode later. An audio PES spans the video muxed
  // into it: the own TS input knows the byte that completed it.
  Clock::time_point arrival = Clock::now();
  if (!video && source.packet_end > 0) {
    stream_->ArrivalOf(source.input_offset + source.packet_end, &arrival);
  } else if (packet->pos >= 0) {
    stream_->ArrivalOf(source.input_offset + static_cast<std::uint64_t>(packet->pos) +
                           static_cast<std::uint64_t>(packet->size),
                       &arrival);
  }
  if (video) arrival += state.decode_cost;
  const std::int64_t ms = source.ToMs(ts, packet->stream_index);
  MutexLock lock(mu_);
  const Clock::time_point origin = LiveOriginLocked();
  const Clock::time_point* started = clock_started_ && LiveLocked() ? &origin : nullptr;
  if (video) {
    live_clock_.OnVideo(ms, arrival, started);
  } else {
    live_clock_.OnAudio(ms, arrival, started, hooks_.audio->on());
  }
}

void Player::DrainAtEnd(DecodeState* state, AVFrame* frame, Resampler* resampler) {
  // Frame threading holds frames back: drain the decoders.
  bool complete = DrainVideoBacklog(state, frame);
  // A null packet tells the decoder that no more input follows. It would refuse backlog packets
  // after that, hence the backlog goes first.
  if (complete && state->video != nullptr) complete = DecodeVideo(state, nullptr, frame);
  if (complete && state->audio_active) complete = DecodeAudio(state, nullptr, frame, resampler);
  // A fallback is left only if no frame reached the seek target, since DecodeVideo drops it at the
  // first one that does.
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
    MutexLock lock(mu_);
    if (serial_ == state->serial) eof_serial_ = state->serial;
  }
  state->at_end = true;
  present_cv_.NotifyAll();
  api_cv_.NotifyAll();
}

bool Player::PictureUsable(DecodeState* state, const AVFrame* frame, std::int64_t ms) const {
  if (state->first_picture.open()) return true;
  // Joining a stream: a key frame that decoded without concealment, unless
  // the wait for one lasts too long (see FirstPictureGate).
  const bool clean = frame->decode_error_flags == 0 && (frame->flags & AV_FRAME_FLAG_CORRUPT) == 0;
  return state->first_picture.Admit(frame->key_frame != 0, clean, ms);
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
      // Rounds to the nearest rate: 33 ms gives (1000 + 16) / 33 = 30, and 40 ms gives 1020 / 40 =
      // 25.
      learned = static_cast<int>((1000 + interval / 2) / interval);
    }
  }
  // The rate stays 0, so the next frame tries again.
  if (learned <= 0) return;
  MutexLock lock(mu_);
  frame_rate_ = learned;
}

bool Player::DecodeVideo(DecodeState* state, const AVPacket* packet, AVFrame* frame) {
  const MediaSource& source = *state->source;
  if (packet != nullptr && !state->first_picture.open()) {
    const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (ts != AV_NOPTS_VALUE) {
      const bool key =
          FirstPictureGate::HoldsKeyFrame(state->video->codec_id == AV_CODEC_ID_HEVC, packet->data,
                                          static_cast<std::size_t>(packet->size));
      state->first_picture.OnPacket(key, source.ToMs(ts, source.video));
    }
  }
  const Clock::time_point decode_start = Clock::now();
  const int sent = avcodec_send_packet(state->video, packet);
  if (sent < 0) {
    if (!DecoderCallOk(*state, sent)) return false;
    if (packet != nullptr) return true;
  }
  for (bool pictured = false;; pictured = true) {
    const int received = avcodec_receive_frame(state->video, frame);
    if (received < 0) {
      // A live stream's packet is one picture: none may mean it had no
      // memory (FFmpeg drops such a picture silently).
      if (!pictured && packet != nullptr && state->source->is_stream &&
          state->video->has_b_frames == 0 && !state->pictures->RoomForPicture()) {
        FailSource(ORVA_REF_ERR_NO_MEMORY);
        return false;
      }
      return DecoderCallOk(*state, received);
    }
    state->decode_cost = std::max(Clock::now() - decode_start,
                                  state->decode_cost - state->decode_cost / kDecodeCostFall);
    const std::int64_t ts = frame->best_effort_timestamp;
    const std::int64_t ms =
        ts == AV_NOPTS_VALUE ? state->next_video_ms : source.ToMs(ts, source.video);
    if (!PictureUsable(state, frame, ms)) {
      av_frame_unref(frame);
      continue;
    }
    int frame_rate = 0;
    {
      MutexLock lock(mu_);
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
  const int sent = avcodec_send_packet(state->audio, packet);
  if (sent < 0) {
    if (!DecoderCallOk(*state, sent)) return false;
    if (packet != nullptr) return true;
  }
  for (;;) {
    const int received = avcodec_receive_frame(state->audio, frame);
    if (received < 0) return DecoderCallOk(*state, received);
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
    MutexLock lock(mu_);
    if (stop_ || seek_pending_) return false;
  }
}

bool Player::DecoderCallOk(const DecodeState& state, int result) {
  // A damaged packet is skipped; memory the decoder cannot get stops the
  // play. FFmpeg reports some of its allocations that fail as broken data:
  // an error while a picture's worth of memory cannot be had is memory.
  const bool error = result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF;
  if (result != AVERROR(ENOMEM) && !state.pictures->failed() &&
      !(error && !state.pictures->RoomForPicture())) {
    return true;
  }
  FailSource(ORVA_REF_ERR_NO_MEMORY);
  return false;
}

bool Player::EnqueueVideo(AVFrame* frame, std::int64_t ms, int serial) {
  FramePtr copy(av_frame_alloc());
  if (!copy) {
    FailSource(ORVA_REF_ERR_NO_MEMORY);
    return false;
  }
  av_frame_move_ref(copy.get(), frame);
  MutexLock lock(mu_);
  while (!stop_ && !seek_pending_ && video_queue_.size() >= VideoQueueFramesLocked())
    demux_cv_.Wait(mu_);
  if (stop_ || seek_pending_) return false;
  video_queue_.push_back(VideoItem{std::move(copy), ms, serial});
  present_cv_.NotifyOne();
  return true;
}

void Player::EnqueueAudio(AudioItem item) {
  MutexLock lock(mu_);
  // Only audio without video may wait here. Beside video, waiting would keep this thread from
  // reading the video packets, so the oldest audio is dropped instead.
  if (!has_video_) {
    while (!stop_ && !seek_pending_ && AudioQueuedMsLocked() >= kAudioOnlyQueueMs) {
      demux_cv_.Wait(mu_);
    }
    if (stop_ || seek_pending_) return;
  }
  audio_queue_.push_back(std::move(item));
  while (has_video_ && AudioQueuedMsLocked() > kAudioAheadMs) audio_queue_.pop_front();
  present_cv_.NotifyOne();
}

}  // namespace orva_ref
