// The reference playback library: plays media files and pushed byte streams
// with FFmpeg, renders video into X11 windows (Win32 windows through GDI on
// Windows) and plays sound through SDL2.
// It exports the 29 ORVA_FILTER_* functions of host/orva_interface.h and the
// few extra functions declared at the end of this header.
//
// This header states every choice the playback contract leaves open. A filter
// needs none of it to work; a host or a test that wants to interpret what the
// library hands out (times, error codes, frame records) reads it here.
//
// Lifetime and threads
// - Init/Cleanup bracket all global state and are counted: each Init needs a
//   Cleanup; the Cleanup that brings the count to zero frees every port still
//   open, closes the sound device and restores the X error handler. Before
//   the first Init (or after the last Cleanup) every port function fails with
//   ORVA_REF_ERR_NOT_INITIALIZED.
// - Every function may be called from any thread, also with an invalid or
//   freed port (false / -1 / 0 and an error code). Calls on one port from
//   several threads are safe; a port being freed stays valid for calls that
//   are already inside it, which then fail with ORVA_REF_ERR_BAD_PORT.
// - Each playing port runs two threads of its own: a demux+decode thread and
//   a presentation thread (timing, rendering, frame callback, sound hand-off);
//   a stream port's running record one more (see Records).
// - Exit: the library keeps no static object with a destructor (its port
//   table, the sound device's state and the X error handler's state live in
//   storage never destroyed). So Cleanup, FreePort, Stop and Close* work at
//   process exit also after this library's static destructors ran (as they
//   do, before those of a filter that opened it, when a filter's teardown
//   runs at exit), and complete a running record. A process that exits
//   without FreePort or Cleanup ends with its ports' threads still running;
//   nothing they use is destroyed under them, and their records stay
//   unfinished (an MPEG-TS record keeps what was written, an MP4 does not
//   play). Each port's threads and FFmpeg state are freed by whichever of
//   FreePort and Cleanup comes first; after the last Cleanup the library
//   holds no memory of its own, so unloading it leaks nothing.
// - From inside the frame callback a host may call the non-blocking functions
//   on the port (GetPlayTime, GetTotalTime, Snatch, SetDecVideoCallBack,
//   PlaySound, StopSound, SetVolume, InputData, the lost-packet functions,
//   Start/StopRecord, Pause, Resume, FastPlay, SlowPlay and Play; StopRecord
//   waits for the record's own thread, which never waits for play). The ones
//   that wait for the port's threads or for a stop in progress (Stop,
//   FreePort, Open*, Close*, OneByOne, SetPlayTime, and Cleanup on any port)
//   fail there with ORVA_REF_ERR_WRONG_THREAD.
//
// Ports
// - GetPort hands out numbers counting up from 0 (never reused while the
//   library stays initialised, so a freed number stays invalid); at most
//   ORVA_REF_MAX_PORTS ports are open at once.
// - A port is opened either on a file (OpenFile) or on a stream (OpenStream);
//   opening an already opened port fails with ORVA_REF_ERR_ALREADY.
// - Play(port, window) starts play; the window is an X11 window id on the
//   display named by $DISPLAY, 0 decodes without rendering. Video is scaled to
//   the window's current size (no letterbox) in the window visual's pixel
//   format (XShm when the server offers it, ORVA_REFERENCE_NO_SHM=1 turns it
//   off). On Windows the window is an HWND drawn with StretchDIBits, scaled
//   to its client area. Play on a running port returns to normal speed, ends a pause and a
//   single-frame step, and switches to the given window.
// - Stop ends play (threads stopped, sound flushed, a running record
//   completed); the file or stream stays open and a later Play starts a file
//   from its beginning and a stream with the data still buffered.
// - FreePort releases everything of a port (a running record completed);
//   after it returns no thread of the port runs and the frame callback is
//   not called again. The last Cleanup does the same for every port left.
//
// Time
// - All times are milliseconds from the first timestamp of the media, of
//   whichever stream starts first (a TS clip whose audio starts at 1.48 s
//   reports 0 there; its first picture may then show at a few ms).
// - GetTotalTime: the file's duration; 0 for streams and for files whose
//   length is unknown.
// - GetPlayTime: the timestamp of the video frame last shown (of the audio
//   last handed to the sound device for files without video); 0 before the
//   first frame. A stream's position only counts forward ("Live streams").
// - SetPlayTime (files only): seeks to the frame at or after the target (the
//   last frame when the target lies beyond it) and returns once that frame is
//   shown, so GetPlayTime reports it right away. While paused the new frame
//   is shown and the port stays paused. Values below 0 are taken as 0.
//
// Speed
// - FastPlay/SlowPlay double/halve the speed, from 1/16 to 16 times normal;
//   one step beyond fails with ORVA_REF_ERR_SPEED_LIMIT. The speed stays
//   across Pause/Resume; Play returns to normal speed.
// - Pause holds the picture and the position; Resume continues at the speed
//   set. Both succeed when the port is already in that state.
// - OneByOne pauses (if playing), shows exactly the next frame and returns
//   once it is shown; at the end of the media it fails with
//   ORVA_REF_ERR_END_OF_MEDIA.
// - Frames that are late by more than 80 ms are not rendered while a later
//   frame is already decoded (they still count as shown: position, frame
//   callback, snapshot); after a stall of more than 500 ms the clock restarts
//   from the late frame. Streams at normal speed follow "Live streams".
//
// Sound
// - All ports mix into one SDL2 output device (48 kHz, 16-bit, stereo), opened
//   at the first PlaySound and closed by the last Cleanup (also at process
//   exit: the mixer is never destroyed, and SDL's audio thread may run until
//   the process is gone). SDL's own drivers apply: SDL_AUDIODRIVER=dummy or
//   =disk (with SDL_DISKAUDIOFILE) work without a sound card.
// - Sound is off until PlaySound; PlaySound fails with ORVA_REF_ERR_AUDIO when
//   no device can be opened. It succeeds on a port without audio, which then
//   simply stays silent.
// - Sound plays only at normal speed and while not paused; audio is not
//   decoded while the port's sound is off, except in media without video,
//   whose position, pace and end its audio gives, heard or not.
// - Each sample is heard at its time on the steady clock: the mixer takes
//   off the device's latency (none for SDL's disk and dummy drivers, one
//   device buffer for the others, PulseAudio included) and follows the
//   device's consumption, so a device clock a little fast or slow against the
//   steady clock neither moves sound away from its picture nor makes it run
//   dry: offsets are taken back by single frames dropped or repeated, spread
//   out, at most 0.5% of the frames. A device plays from when it asks for
//   frames at its pace: after a first request, a late second one (a sound
//   server's sink asleep in an idle block) is where its clock starts.
//   Samples later than 200 ms are given up; a stretch that starts early
//   waits in silence. In file play a clock that starts (or restarts) with
//   sound on starts late by what its first samples need to reach the device
//   in time.
// - SetVolume: 0 (silent) .. 100 (unchanged), linear in amplitude; values
//   outside are clamped. A new port starts at 100. A filter that passes 0
//   because no volume was ever set mutes the port.
//
// Streams
// - OpenStream prepares a bounded buffer of ORVA_REF_STREAM_BUFFER bytes;
//   InputData appends a packet to it whole or refuses it whole (false,
//   ORVA_REF_ERR_BUFFER_FULL) when it does not fit. InputData copies and
//   counts the packet and returns; it wakes the port's reader only when the
//   reader waits for data, and allocates only when the buffer grows by a
//   64 KiB block beyond the few it keeps for reuse.
// - Probe: MPEG-TS whose video is H.264 or HEVC (or that has audio only)
//   plays as soon as its tables (PAT, PMT) have arrived: the decoders open
//   from the PMT's codec ids and take their parameter sets in-band. Other
//   input (any format FFmpeg can probe) is analysed first, up to
//   ORVA_REF_PROBE_BYTES bytes or ORVA_REF_PROBE_MS of media.
// - InputData with length 0 marks the end of the stream: the port plays what
//   is buffered to the end (decoder drained) and refuses further data until
//   the stream is closed and opened again.
//
// Live streams
// - Input: TS whose first PMT lists at most one H.264/HEVC video and one
//   AAC, MPEG or AC-3 audio stream (and no other audio, video or private
//   PES) is read by the library's own PES assembly, which hands a PES to
//   its decoder as soon as it is known complete: at the last byte its
//   length gives, else at the stuffed TS packet that ends it (as long as
//   the stream never showed a stuffed packet its PES went on after), else
//   when the next PES of its PID begins (ref_ts_demux.h). A PES that fills
//   its last packet exactly and has no length therefore waits for the next
//   one. Any other input goes through FFmpeg's demuxer, which hands a PES
//   without a length out only at the next start.
// - Presentation: a stream's first picture is shown the moment it is
//   decoded, and its clock starts there: with the probe cut to the tables,
//   that is its PES's end as above plus the decode. Video PES go to the
//   decoder whole, without a parser that would wait for the next frame;
//   decoders of streams use slice threads only. A stream with B-frames
//   shows each picture only once the decoder has what its display order
//   needs: its reorder depth (one frame interval per B-frame the stream
//   holds back, as its SPS says) is the codec's delay, on top of the above.
//   With the port's sound on (and an audio stream), the first picture waits
//   until the first sound is decoded (at most ORVA_REF_LIVE_MAX_DELAY_MS)
//   and the sound device plays (at most 2 s); the clock then starts where
//   the arrivals place it, with the live delay (below) at what they need,
//   sound's part included, so sound and picture are in step from the first
//   picture on. What a device slow to start made late is caught up: those
//   pictures are shown at once and their sound is given up.
// - Later frames are due by their timestamps on that clock. A frame that is
//   early waits (a host that pushes faster than real time gets normal speed,
//   the buffer fills and refuses as above, no frame is dropped); a late frame
//   is shown at once without moving the clock, so data that arrives in bursts
//   or after a gap is caught up and the delay does not grow.
// - Jitter allowance: while the reader waits for data (everything pushed has
//   been read) a waiting frame means the clock runs behind the source; the
//   clock then moves to it at once with the live delay growing by as much
//   (below); for the lowest latency, or with the delay at its bound, it
//   gains ORVA_REF_LIVE_CATCH_UP_PERCENT % of the time spent
//   there until frames are no longer early, so an early arrival delays its
//   frame by at most its earliness and the offset does not persist. A frame
//   ahead by more than ORVA_REF_LIVE_RESTART_MS (or three frame intervals,
//   if longer) restarts the clock there, and so does one late by more than
//   500 ms at the live edge (the source itself runs behind).
// - Live delay: at normal speed every picture and sample of a stream is due
//   at its place on the clock above plus the stream's live delay, which is
//   the larger of what smoothness needs and what sound needs (sound's part
//   is zero while the port's sound is off), at most
//   ORVA_REF_LIVE_MAX_DELAY_MS. Both are learnt from when each packet's
//   bytes were handed to InputData against its timestamp: its lateness is
//   that arrival minus its place on the clock, which follows the earliest
//   arrivals (a frame early at the live edge moves the clock to it at once,
//   the delay growing by as much, so nothing is due sooner). Smoothness
//   needs the ORVA_REF_LIVE_SMOOTH_PERCENTILE-th percentile of the lateness
//   of the video packets of the last ORVA_REF_LIVE_WINDOW_MS; sound needs
//   the most any audio packet of the last ORVA_REF_LIVE_SOUND_WINDOW_MS was
//   late (its first sample), plus the time sound goes to the device ahead
//   of its time, so every sample reaches the device in time. A packet later
//   than the delay raises it to its lateness at once (a video packet's only
//   for smoothness, an audio packet's while the sound is on): the pictures
//   after a burst come at their own intervals. A target above the delay
//   (sound switched on) raises it at once too: the picture holds once by the
//   difference. Below it, the delay shrinks by a twelfth of a frame interval
//   (at most 4 ms; with the sound on 0.4% of it, which the sound's own
//   correction follows) per picture shown, so display intervals stay within a
//   few ms of the frame's and nothing is shown twice or out of order. A picture
//   later than the bound is shown late, as above. A stream that arrives at
//   its pace (a camera's) therefore has about no delay; a link that delivers
//   frames in bunches gets about a bunch's span, and loses it again within
//   seconds of turning smooth; a stall raises it only for a while. The
//   clock's restarts keep the delay (what was learnt goes).
// - Lowest latency: with the environment variable ORVA_REF_LIVE_LATENCY
//   set to "lowest" when a stream starts playing, smoothness needs nothing
//   (pictures as they come, the clock gains on early frames as above); the
//   sound's part stays.
// - Timestamps: a stream's timestamps are joined into one timeline that
//   starts at 0 with the first timestamp read. Per elementary stream, a
//   decode time that goes back by more than ORVA_REF_JUMP_BACK_MS or forward
//   by more than ORVA_REF_JUMP_FORWARD_MS (or four of its usual steps, if
//   longer) is a jump: the stream continues one usual step after its last
//   packet. That covers encoder restarts, joined recordings and the 33-bit
//   PTS wrap. After a TS packet with the discontinuity indicator (on any PID
//   seen before) the next timestamp of each stream is joined on unless it
//   lies within about two usual steps (at least 100 ms) of where the stream
//   would go on. Packets without timestamps are placed one frame (for audio,
//   one frame's samples) after the one before. GetPlayTime never steps back
//   on a stream.
// - Joining mid-stream and damage: the first picture shown (called back,
//   snapped) is the first key frame that decodes without errors, but the
//   wait for one is bounded. When the ORVA_REF_FIRST_PICTURE_KEY_FRAMES-th
//   key frame handed to the decoder since joining (an IDR / IRAP slice in
//   the packet's data, any of its slices: a key frame whose start was lost
//   comes on the end of the frame before it) decodes damaged too, a whole key-frame interval was
//   waited in vain: that frame is shown as the decoder conceals it (when it gives no picture at
//   all, the first frame after it is shown). While fewer key frames than that came (the interval is
//   not known), a frame ORVA_REF_FIRST_PICTURE_WAIT_MS of stream time after the first video packet
//   is shown, whatever it is. So the first picture comes within two key-frame intervals of joining
//   (or the time limit), and a stream that never gets a clean key frame, or has none at all (intra
//   refresh), still shows pictures. From the first picture on, every frame the decoder gives is
//   shown, damaged ones (loss) as it conceals them: under TS packet loss pictures keep coming,
//   damaged where data is missing.
// - The frame rate (word 10 of the frame record) of a stream comes from the
//   decoder's parameter sets, else from the distance of two frames.
//
// Lost packets (GetLostPacketRate(port, lost, total))
// - MPEG-TS input (recognised by its 0x47 sync bytes every 188 bytes):
//   total = TS packets handed to InputData, accepted or refused;
//   lost = packets missing by the continuity counters (per PID, packets with
//   payload, a repeated counter is a duplicate), plus the packets an outage
//   hid from them (below), plus packets with the transport error flag, plus
//   packets of refused data (its length / 188, rounded up). After a refusal
//   the counters and the clock restart, so the refused packets are not
//   counted twice.
// - Outages: a 4-bit counter sees at most 15 missing packets per PID, so the
//   stream's own clock sizes longer ones. The PCR of the PCR PID (the PMT's,
//   else the first PID carrying one) measures the stream's packet rate over
//   the PCR intervals without loss (a window of the last 2-4 s; known after
//   1 s of them). An interval between two PCRs that lasts more than
//   ORVA_REF_OUTAGE_PCR_INTERVALS usual intervals is an outage when the
//   counters show a gap in it (or a counter repeated, as after 16n-1 lost
//   packets of a PID), or when it is longer than the 100 ms a PCR spacing
//   may be and holds less than half the packets the rate puts into it (a
//   loss of a multiple of 16 packets on every PID leaves the counters in
//   step). An outage counts the packets that rate puts into its length
//   less those that arrived (at least what the counters show). A
//   burst shorter than that, or before the rate is known, counts what the
//   counters show. Arrival times are not used: a host may push at any pace.
//   The rate is an average, so a burst that took an unusually large frame
//   (a key frame) counts somewhat less than it took.
// - Restarts count nothing: at a PAT or PMT with a new version, or a PCR
//   that goes back or forward by more than ORVA_REF_JUMP_FORWARD_MS (a sender
//   started again: its counters start anew), the counters of every PID and
//   the clock are learnt afresh and what the counters showed missing since
//   the PCR before is taken back. (So an outage longer than that limit
//   counts as a restart.) A discontinuity indicator restarts its PID's
//   counter, and on the PCR PID the clock; nothing is counted for it.
// - What the counters show missing since the last PCR is in `lost` at once;
//   a restart found at the next PCR takes it back, so `lost` may step back by
//   that much (a few packets per PID).
// - Other stream input: total = InputData calls, lost = refused calls.
// - File ports report 0 and 0. ResetLostPacketRate zeroes both.
//
// Records (StartRecord/StopRecord)
// - The input is remuxed (no re-encoding) from the first video key frame whose
//   data was handed to InputData at or after StartRecord (for files: the next
//   key frame read), so the file starts decodable; its timestamps start at 0.
// - A stream's record is fed from the input side, independent of play:
//   InputData hands it a copy of every packet the stream buffer accepted,
//   and a thread of the record demuxes and writes that copy. MPEG-TS is
//   joined where StartRecord finds it; of any other stream (Matroska has its
//   header only at the start) the port keeps the first 64 KiB, which a
//   record started later reads first, leaving out the packets handed in
//   before StartRecord. Feeding a record makes no system call in the common case (its
//   thread is woken once per 32 KiB or at the end). At most 32 MiB wait for
//   the record's thread; beyond that (a disk slower than the stream) data
//   is left out of the record.
// - The container follows the path's extension (FFmpeg's guess); when the
//   extension names none (e.g. a filter's ".<tag>" suffix) MPEG-TS is used.
// - The file is complete after StopRecord, Stop, Close*, FreePort or Cleanup,
//   and holds every packet handed to InputData before that call, also while
//   play lags behind the input or does not run at all: the call returns once
//   all of it is written. It ends at the last whole frame: of an MPEG-TS
//   stream, the last PES of each elementary stream is written only when its
//   last TS packet was closed with adaptation-field stuffing (a muxer ends
//   each PES so, unless its data fills the packet exactly, when it is left
//   out too) and the demuxer found it whole; a PES the stop cut off is left
//   out, so the file reads without decode errors. A file's record holds
//   what the port read.
//   A second StartRecord while recording fails with ORVA_REF_ERR_ALREADY;
//   StopRecord without a record succeeds and does nothing.
//
// Snapshots (Snatch(port, path, type))
// - Type 0 writes a 24-bit BMP, type 1 a baseline JPEG (full-range YUV 4:2:0,
//   quality about 95%), of the frame last shown, at the frame's own size.
//   Before the first frame it fails with ORVA_REF_ERR_NO_FRAME; other types
//   fail with ORVA_REF_ERR_BAD_ARGUMENT.
//
// Decoded frames (SetDecVideoCallBack(port, callback, user))
// - The callback is called on the port's presentation thread once for every
//   frame shown (also frames not rendered because late), with arguments
//   (0, record, user, 0). A null callback ends the calls: once
//   SetDecVideoCallBack returns, the old callback is not called again.
// - The record (tagOrvaVideoFrame) holds the words listed below; the picture
//   is I420 (planar Y, then U, then V, each tightly packed), valid only during
//   the call.
//
// Memory and threads
// - A port takes what it needs when it starts, so that a port the process
//   has no room for is refused, with ORVA_REF_ERR_NO_MEMORY, rather than
//   stalling later or taking what playing ports need: OpenStream takes the
//   stream buffer's first blocks; Play its two threads (1 MiB of stack
//   each) and only while 4 MiB more can be had; a stream's first picture
//   (its size known only then) takes the pictures the port holds at once
//   (the decoder's references and the one it decodes into, one queued, the
//   one shown) while one picture more can be had.
// - A port whose play cannot get memory later (its first picture, or an
//   allocation that fails mid-play) stops its play and writes
//   "orva_reference: port N: out of memory (code 22), play stopped" to the
//   log; from then on its InputData and GetLostPacketRate fail with
//   ORVA_REF_ERR_NO_MEMORY, until Stop or FreePort. No exception leaves
//   the library's threads unreported: one that escapes a thread's work
//   ends that play the same way (code 21 for anything but memory).
// - Decoded pictures: a live stream queues one decoded picture (the ones
//   its delay holds back wait as packets), a file six. The frame callback's
//   I420 copy is lent from a few shared by all ports (one per processor at
//   most) for the time of the call.
//
// Decoder threads
// - Each port decodes with ORVA_REFERENCE_THREADS threads (environment,
//   read at the first Init; 0 = FFmpeg's automatic choice), default 1, or the
//   value given to orva_reference_set_decoder_threads for ports opened later.
//   Files use frame and slice threads, streams slice threads only (each frame
//   thread would hold one more frame back).
//
// Log
// - The library is quiet by default: it writes nothing on stderr. FFmpeg's
//   messages go through the library's log, whose callback the first Init
//   installs (FFmpeg has one per process). Environment, read at the first
//   Init: ORVA_REFERENCE_LOG=stderr writes the log to stderr,
//   ORVA_REFERENCE_LOG=PATH appends it to that file; unset or empty, nothing
//   is written. What is written: FFmpeg's errors and warnings, one line each
//   beginning "ffmpeg: ", at most ORVA_REF_LOG_BURST lines at once and
//   ORVA_REF_LOG_PER_SECOND a second after that; the next line written (or
//   the last Cleanup) adds "orva_reference: N lines left out".
// - ORVA_REFERENCE_FFMPEG_LOG=1 asks for FFmpeg's raw output instead: the
//   library then installs no callback, and FFmpeg's own prints everything
//   at FFmpeg's log level on stderr. The library never changes that level.
// - While the library's callback is installed, messages of the host's own
//   FFmpeg use reach it too. The last Cleanup puts FFmpeg's default callback
//   back if the library's is still the one installed; FFmpeg offers no way
//   to read the callback in place, so one a host installed before the first
//   Init is not restored (the host installs it again after the last
//   Cleanup), and one installed after Init is left alone.
#ifndef ORVA_REFERENCE_H
#define ORVA_REFERENCE_H

#include <cstdint>

#include "host/orva_interface.h"

#if defined(_WIN32)
#define ORVA_REFERENCE_EXPORT extern "C" __declspec(dllexport)
#else
#define ORVA_REFERENCE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Error codes returned by ORVA_FILTER_GetLastErr: the last failure on the
// calling thread (a successful call does not clear it).
enum OrvaReferenceError : std::int32_t {
  ORVA_REF_OK = 0,
  ORVA_REF_ERR_NOT_INITIALIZED = 1,  // Init not called
  ORVA_REF_ERR_BAD_PORT = 2,         // no such port, or freed
  ORVA_REF_ERR_NO_FREE_PORT = 3,     // ORVA_REF_MAX_PORTS ports open
  ORVA_REF_ERR_BAD_ARGUMENT = 4,     // null pointer, unknown picture type
  ORVA_REF_ERR_WRONG_MODE = 5,       // file function on a stream port or back
  ORVA_REF_ERR_OPEN_FAILED = 6,      // file unreadable, nothing decodable
  ORVA_REF_ERR_NOT_OPEN = 7,         // neither file nor stream open
  ORVA_REF_ERR_NOT_PLAYING = 8,      // control function before Play
  ORVA_REF_ERR_NO_FRAME = 9,         // no frame shown yet
  ORVA_REF_ERR_WRITE_FAILED = 10,    // picture or record file not written
  ORVA_REF_ERR_BUFFER_FULL = 11,     // stream buffer full, data refused
  ORVA_REF_ERR_SPEED_LIMIT = 12,     // already at 1/16 or 16 times
  ORVA_REF_ERR_SEEK_FAILED = 13,     // demuxer refused the seek
  ORVA_REF_ERR_AUDIO = 14,           // no sound device
  ORVA_REF_ERR_DISPLAY = 15,         // X display cannot be opened
  ORVA_REF_ERR_WINDOW = 16,          // window id unknown to the display
  ORVA_REF_ERR_END_OF_MEDIA = 17,    // no next frame
  ORVA_REF_ERR_TIMEOUT = 18,         // the port's threads did not answer
  ORVA_REF_ERR_WRONG_THREAD = 19,    // blocking call from the port's own thread
  ORVA_REF_ERR_ALREADY = 20,         // already open, already recording
  ORVA_REF_ERR_INTERNAL = 21,        // FFmpeg failure, unexpected fault
  ORVA_REF_ERR_NO_MEMORY = 22,       // memory or a thread could not be had
};

// Limits.
#define ORVA_REF_MAX_PORTS 256
#define ORVA_REF_STREAM_BUFFER (8u << 20)
#define ORVA_REF_VOLUME_MAX 100
#define ORVA_REF_TS_PACKET 188

// Stream probe limits for input that needs FFmpeg's full probe.
#define ORVA_REF_PROBE_BYTES (1 << 20)
#define ORVA_REF_PROBE_MS 1000
// Timestamp jumps of a stream ("Live streams").
#define ORVA_REF_JUMP_BACK_MS 500
#define ORVA_REF_JUMP_FORWARD_MS 2000
// Live clock of a stream ("Live streams").
#define ORVA_REF_LIVE_CATCH_UP_PERCENT 10
#define ORVA_REF_LIVE_RESTART_MS 250
#define ORVA_REF_LIVE_MAX_DELAY_MS 1000
#define ORVA_REF_LIVE_LATENCY_ENV "ORVA_REF_LIVE_LATENCY"
#define ORVA_REF_LIVE_WINDOW_MS 2000
#define ORVA_REF_LIVE_SOUND_WINDOW_MS 5000
#define ORVA_REF_LIVE_SMOOTH_PERCENTILE 95
// The log's rate limit ("Log").
#define ORVA_REF_LOG_BURST 20
#define ORVA_REF_LOG_PER_SECOND 2
// First picture of a stream ("Live streams").
#define ORVA_REF_FIRST_PICTURE_KEY_FRAMES 2
#define ORVA_REF_FIRST_PICTURE_WAIT_MS 3000
// Lost packets: a PCR interval this many times the usual one is an outage.
#define ORVA_REF_OUTAGE_PCR_INTERVALS 3

// Picture types of Snatch.
#define ORVA_REF_PICTURE_BMP 0
#define ORVA_REF_PICTURE_JPEG 1

// Words of the frame record handed to the decoded-video callback. A filter
// passes on words 0-2, 4-6 and 10; words 3, 7, 8 and 9 are extras.
#define ORVA_REF_FRAME_DATA 0       // pointer to the I420 picture
#define ORVA_REF_FRAME_SIZE 1       // bytes at the pointer: w*h + 2*(w/2*h/2), rounded up
#define ORVA_REF_FRAME_WIDTH 2      // pixels
#define ORVA_REF_FRAME_STRIDE 3     // bytes per Y line (= width)
#define ORVA_REF_FRAME_HEIGHT 4     // pixels
#define ORVA_REF_FRAME_FORMAT 5     // ORVA_REF_PIXEL_I420
#define ORVA_REF_FRAME_TIMESTAMP 6  // ms, as GetPlayTime
#define ORVA_REF_FRAME_NUMBER 7     // 1 for the first frame after Play
#define ORVA_REF_FRAME_KEY 8        // 1 for a key frame
#define ORVA_REF_FRAME_RESERVED 9   // 0
#define ORVA_REF_FRAME_RATE 10      // frames per second, rounded; 0 unknown
#define ORVA_REF_PIXEL_I420 1

// Decodes the first video stream of `path` as fast as possible with
// `threads` decoder threads (0 = automatic), with the decoder set up as a
// port sets it up, and no rendering. Writes frames per second to *fps.
// Returns 0 or an OrvaReferenceError. Needs no Init.
ORVA_REFERENCE_EXPORT int orva_reference_decode_benchmark(const char* path, int threads,
                                                          double* fps);

// Decoder threads for ports that start playing afterwards (0 = automatic).
ORVA_REFERENCE_EXPORT void orva_reference_set_decoder_threads(int threads);

// The live delay a playing stream port holds its pictures back by, in ms
// ("Live streams"; 0 for a file port), or -1 when the port does not play.
ORVA_REFERENCE_EXPORT std::int32_t orva_reference_live_delay_ms(std::int32_t port);

#endif  // ORVA_REFERENCE_H
