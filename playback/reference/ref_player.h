// Play of one opened file or stream: a demux+decode thread fills a short
// queue of decoded frames (and audio), a presentation thread shows each frame
// on time (render, snapshot store, frame callback) and hands audio to the
// port's sound sink. Control methods run on any thread; the ones that wait
// for the presentation thread (Step, Seek) refuse to run on the player's own
// threads. A player is created by Play and destroyed after Stop. Each
// thread's work has its own file: ref_player_demux.cpp (demux and decode),
// ref_player_present.cpp (presentation), ref_player.cpp (controls, lifetime).
//
// A stream plays live (orva_reference.h, "Live streams"): its first picture
// waits for a cleanly decoded key frame (bounded), its timestamps go through the
// stream's timeline, its clock follows the arrival of the data, and its live
// delay (LiveClock) holds pictures and sound back by what smooth pictures
// and the sound need.
#ifndef ORVA_REF_PLAYER_H
#define ORVA_REF_PLAYER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/qv_host_types.h"
#include "orva_reference.h"
#include "ref_first_picture.h"
#include "ref_frame_pool.h"
#include "ref_live_clock.h"
#include "ref_media.h"
#include "ref_mutex.h"
#include "ref_stream_input.h"
#include "ref_thread.h"

namespace orva_ref {

class AudioSink;
class FrameCallbackSlot;
class LastFrameStore;
class RecordTap;
class Resampler;
class StreamInput;
class WindowOutput;

// The port's parts a player feeds; they outlive the player.
struct PlayerHooks {
  AudioSink* audio = nullptr;
  FrameCallbackSlot* callback = nullptr;
  LastFrameStore* last_frame = nullptr;
  RecordTap* record = nullptr;
  std::atomic<std::int64_t>* play_time_ms = nullptr;
  std::int32_t port = -1;  // marks the player's threads (PlayerThreadPort)
};

class Player {
 public:
  // Plays `file` (owned by the caller, untouched by it while the player
  // lives) or, when `file` is null, the stream `stream`.
  Player(MediaSource* file, std::shared_ptr<StreamInput> stream, PlayerHooks hooks, int threads);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player();

  // Checks the window and starts the threads. False with the error set.
  bool Start(QvWindowHandle window);
  // Ends the threads; idempotent. Not on the player's own threads.
  void Stop();

  // Normal speed, not paused, no pending step, drawing into `window`.
  bool PlayNormal(QvWindowHandle window);
  bool Pause();
  bool Resume();
  // One speed step up (+1) or down (-1).
  bool ChangeSpeed(int direction);
  // Pauses and shows the next frame; returns once it is shown.
  bool Step();
  // Seeks a file to the frame at or after `ms`; returns once it is shown.
  bool Seek(std::int64_t ms);

  bool OnOwnThread() const;
  // What stopped the play on the player's own threads (ORVA_REF_ERR_NO_MEMORY
  // when memory or a thread could not be had); ORVA_REF_OK while it plays.
  std::int32_t failure() const { return failure_.load(std::memory_order_acquire); }
  // How long after the earliest arrivals a stream's pictures are due: the
  // live delay in use (0 for a file or away from normal speed).
  std::chrono::milliseconds LiveDelay() const;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::int64_t kDefaultFrameMs = 40;  // a frame's length while the rate is unknown

  struct VideoItem {
    FramePtr frame;
    std::int64_t ms = 0;
    int serial = 0;
  };
  struct AudioItem {
    std::vector<std::int16_t> samples;
    std::int64_t ms = 0;
    int serial = 0;
  };
  // Decoding state of the demux thread.
  struct DecodeState {
    MediaSource* source = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    FramePool* pictures = nullptr;  // the video decoder's
    int serial = 0;
    std::int64_t drop_before_ms = INT64_MIN;  // seek: frames before it are decoded, not shown
    FramePtr fallback;                        // last dropped frame, shown if nothing follows
    std::int64_t next_video_ms = 0;           // where a frame without timestamp goes
    std::int64_t next_audio_ms = 0;
    std::int64_t last_video_ms = INT64_MIN;
    bool audio_active = false;
    bool at_end = false;                    // the media is read to its end (until a seek)
    int read_errors = 0;                    // read failures in a row
    FirstPictureGate first_picture{true};   // a stream waits for a clean key frame, bounded
    std::map<int, std::uint64_t> last_pos;  // stream id -> input offset of its last packet
    // Video packets read while the frame queue is full, so that the audio
    // muxed behind them is read in time; decoded as the queue makes room.
    std::deque<PacketPtr> video_backlog;
    std::size_t video_backlog_bytes = 0;
    // What decoding a video packet took lately (a slowly falling maximum):
    // a stream packet's picture is ready that long after its data came.
    Clock::duration decode_cost{0};
  };
  // What the demux thread was asked to do next.
  struct DemuxWork {
    bool stop = false;
    bool seek = false;
    std::int64_t target_ms = 0;
  };

  // Demux thread: opening, then one loop of named steps.
  void DemuxMain();
  void DemuxLoop(DecodeState* state);
  DemuxWork WaitForDemuxWork(DecodeState* state);
  void SeekStep(DecodeState* state, std::int64_t target_ms);
  // Reads and decodes one packet; false at the end of the media (or a
  // read error that ends it).
  bool ReadStep(DecodeState* state, AVPacket* packet, AVFrame* frame, Resampler* resampler);
  void DrainAtEnd(DecodeState* state, AVFrame* frame, Resampler* resampler);
  // Hands a packet to the port's record (the one call a record needs).
  void TapRecord(DecodeState* state, const AVPacket* packet);
  // A stream's packet: key flag, timeline.
  void PrepareStreamPacket(DecodeState* state, AVPacket* packet);
  // Tells the live clock when a stream packet's bytes had arrived.
  void NoteArrival(const DecodeState& state, const AVPacket* packet);
  bool DecodeVideo(DecodeState* state, const AVPacket* packet, AVFrame* frame);
  // False (and the play stopped) when a decoder call ran out of memory.
  bool DecoderCallOk(const DecodeState& state, int result);
  // Decoded pictures the frame queue holds, by mode.
  std::size_t VideoQueueFramesLocked() const REF_REQUIRES(mu_);
  // Video packets a live stream reads ahead of its queue: the pictures its
  // delay holds back, and the next one.
  std::size_t HeldFramesLocked() const REF_REQUIRES(mu_);
  // Decodes backlog packets while the frame queue has room; Drain decodes
  // them all (waiting for room), false when a stop or seek came first.
  void DecodeVideoBacklog(DecodeState* state, AVFrame* frame);
  bool DrainVideoBacklog(DecodeState* state, AVFrame* frame);
  static bool VideoBacklogFull(const DecodeState& state);
  // The frame queue takes a picture now (no stop or seek waiting). A live
  // stream's decode first waits for a picture being shown to be stored.
  bool VideoQueueOpen();
  bool DecodeAudio(DecodeState* state, const AVPacket* packet, AVFrame* frame,
                   Resampler* resampler);
  // False for the frames a stream holds back before its first picture.
  bool PictureUsable(DecodeState* state, const AVFrame* frame, std::int64_t ms) const;
  void LearnFrameRate(const DecodeState& state, std::int64_t ms);
  bool EnqueueVideo(AVFrame* frame, std::int64_t ms, int serial);
  void EnqueueAudio(AudioItem item);
  // The media cannot be played (or, with a code, the play cannot go on):
  // Seek and Step answer, the demux thread reads no more.
  void FailSource(std::int32_t code = ORVA_REF_OK);
  // Runs a thread's body; what it throws stops the play with its code.
  void RunGuarded(void (Player::*body)());
  static bool SeekSource(MediaSource* source, std::int64_t ms);

  // Presentation thread: one loop of named steps, all with mu_ held.
  void PresentMain();
  // The time the head frame is due; applies the live rules to the clock.
  Clock::time_point HeadDueLocked(const VideoItem& next, bool discontinuity, bool stepping,
                                  Clock::time_point now) REF_REQUIRES(mu_);
  // A live stream's first picture with sound on waits (bounded) until the
  // sound it starts with can be heard in step: its lateness is known and the
  // device plays.
  bool SoundHoldsStartLocked(const VideoItem& next, Clock::time_point now) REF_REQUIRES(mu_);
  // Shows the head frame; mu_ is released around Show.
  void ShowHeadLocked(Clock::time_point now, Clock::time_point due, bool discontinuity,
                      bool stepping) REF_REQUIRES(mu_);
  void Show(const VideoItem& item, bool render, std::uint32_t number, int frame_rate);
  Clock::time_point PumpAudioLocked(Clock::time_point now) REF_REQUIRES(mu_);
  // When `ms` is due: the clock's place for it plus the live delay.
  Clock::time_point DueLocked(std::int64_t ms) const REF_REQUIRES(mu_);
  Clock::time_point NominalDueLocked(std::int64_t ms) const REF_REQUIRES(mu_);
  // A stream at normal speed: the live delay applies.
  bool LiveLocked() const REF_REQUIRES(mu_);
  Clock::duration LiveDelayLocked() const REF_REQUIRES(mu_);
  // How long after the earliest arrivals pictures are due (LiveDelay).
  Clock::duration LiveHoldLocked() const REF_REQUIRES(mu_);
  // Where the clock (without the delay) places stream time 0.
  Clock::time_point LiveOriginLocked() const REF_REQUIRES(mu_);
  static LiveClock NewLiveClock();
  void RebaseLocked(std::int64_t ms, Clock::time_point now) REF_REQUIRES(mu_);
  // The demux thread has nothing to do until a frame is shown or audio played.
  bool DemuxBlockedLocked(const DecodeState& state) const REF_REQUIRES(mu_);
  bool WantAudioLocked(const DecodeState& state) const REF_REQUIRES(mu_);
  std::int64_t AudioQueuedMsLocked() const REF_REQUIRES(mu_);
  // A stream whose demux thread waits for data: nothing pushed is unread.
  bool AtLiveEdgeLocked() const REF_REQUIRES(mu_);
  // When the presentation thread looks again at a head frame due at `due`.
  Clock::time_point RecheckLocked(Clock::time_point due, Clock::time_point now) const
      REF_REQUIRES(mu_);
  Clock::duration FrameIntervalLocked() const REF_REQUIRES(mu_);
  // Seek's request is answered: shown, at the end, failed or stopped.
  bool SeekAnsweredLocked(int request) const REF_REQUIRES(mu_);

  MediaSource* const file_;
  const std::shared_ptr<StreamInput> stream_;
  const PlayerHooks hooks_;
  const int threads_;
  std::unique_ptr<WindowOutput> renderer_;  // presentation thread's once started
  LibraryThread demux_thread_;
  LibraryThread present_thread_;
  std::atomic<std::thread::id> demux_id_{};
  std::atomic<std::thread::id> present_id_{};
  std::atomic<std::int32_t> failure_{ORVA_REF_OK};
  StartReserve start_reserve_;  // from Start until the demux thread's pool takes it
  bool started_ = false;

  // mu_: the demux thread holds it only to queue a frame or read a request,
  // the presentation thread while it picks and times the next frame
  // (released around Show and SetWindow), and the control methods while they
  // change state; nothing blocking runs under it.
  //
  // Seek serials: each Seek takes a new requested_serial_ and sets
  // seek_pending_. The demux thread adopts it as serial_ when it performs
  // the seek (dropping both queues), and tags every decoded item with the
  // serial it was decoded under. The presentation thread drops items whose
  // serial is not serial_, shows the first of a new serial at once, and
  // records it in presented_serial_; Seek returns when presented_serial_
  // (or, at the end of the media, eof_serial_) reaches its request.
  mutable Mutex mu_;
  ReaderCondition demux_cv_{stream_.get()};  // demux waits: queue full, end reached
  CondVar present_cv_;                       // presentation waits: due time, queue empty, paused
  CondVar api_cv_;                           // Step and Seek wait for their frame
  bool stop_ REF_GUARDED_BY(mu_) = false;
  bool paused_ REF_GUARDED_BY(mu_) = false;
  int speed_exp_ REF_GUARDED_BY(mu_) = 0;  // speed = 2^speed_exp_
  QvWindowHandle window_ REF_GUARDED_BY(mu_) = 0;
  bool window_changed_ REF_GUARDED_BY(mu_) = false;
  std::deque<VideoItem> video_queue_ REF_GUARDED_BY(mu_);
  std::deque<AudioItem> audio_queue_ REF_GUARDED_BY(mu_);
  bool media_known_ REF_GUARDED_BY(mu_) = false;  // the demux thread has opened the media
  bool has_video_ REF_GUARDED_BY(mu_) = false;
  bool has_audio_ REF_GUARDED_BY(mu_) = false;  // an audio decoder is open
  int frame_rate_ REF_GUARDED_BY(mu_) = 0;
  bool source_failed_ REF_GUARDED_BY(mu_) = false;
  int serial_ REF_GUARDED_BY(mu_) = 0;  // serial of the frames being queued (one per seek)
  int requested_serial_ REF_GUARDED_BY(mu_) = 0;  // serial of the last seek asked for
  bool seek_pending_ REF_GUARDED_BY(mu_) = false;
  std::int64_t seek_target_ms_ REF_GUARDED_BY(mu_) = 0;
  int seek_failed_serial_ REF_GUARDED_BY(mu_) = -1;
  int eof_serial_ REF_GUARDED_BY(mu_) = -1;        // every frame of this serial is queued
  int presented_serial_ REF_GUARDED_BY(mu_) = -1;  // serial of the frame last shown
  std::uint64_t step_requests_ REF_GUARDED_BY(mu_) = 0;
  std::uint64_t steps_done_ REF_GUARDED_BY(mu_) = 0;
  bool step_ok_ REF_GUARDED_BY(mu_) = true;
  bool clock_started_ REF_GUARDED_BY(mu_) = false;
  Clock::time_point base_wall_ REF_GUARDED_BY(mu_);
  std::int64_t base_ms_ REF_GUARDED_BY(mu_) = 0;
  Clock::time_point catch_up_since_ REF_GUARDED_BY(mu_);  // live edge: the clock gains from here on
  bool catching_up_ REF_GUARDED_BY(mu_) = false;
  // File play: the clock's base when sound was last fitted to it (see
  // PumpAudioLocked).
  Clock::time_point audio_base_ REF_GUARDED_BY(mu_);
  // Since when the clock's start waits for sound (the device; a stream's
  // first audio).
  std::optional<Clock::time_point> audio_wait_since_ REF_GUARDED_BY(mu_);
  // The clock started for sound (SoundHoldsStartLocked), until a picture
  // is shown within a frame of its time.
  bool started_for_sound_ REF_GUARDED_BY(mu_) = false;
  LiveClock live_clock_ REF_GUARDED_BY(mu_);
  std::int64_t last_shown_ms_ REF_GUARDED_BY(mu_) = 0;
  std::uint32_t frames_shown_ REF_GUARDED_BY(mu_) = 0;
  bool showing_ REF_GUARDED_BY(mu_) = false;  // the presentation thread is inside Show
};

}  // namespace orva_ref

#endif  // ORVA_REF_PLAYER_H
