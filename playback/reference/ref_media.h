// Demuxing and decoder set-up: opening a file or a pushed stream with
// libavformat, and opening decoders the way every port uses them. A
// MediaSource is used by one thread at a time (opened on the caller's thread
// for files, on the demux thread for streams).
#ifndef ORVA_REF_MEDIA_H
#define ORVA_REF_MEDIA_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace orva_ref {

class FramePool;
class StreamInput;
class TsDemuxer;

// A stream source's reading state: the input, the bytes read while its kind
// was still being decided (FFmpeg's demuxer reads them first when it takes
// the stream), and the PES assembler when the source reads TS itself.
struct StreamReader {
  StreamReader();
  ~StreamReader();
  StreamInput* input = nullptr;
  std::vector<std::uint8_t> replay;
  std::size_t replayed = 0;
  std::unique_ptr<TsDemuxer> ts;
  std::vector<std::uint8_t> block;  // read buffer of the assembler
  bool ended = false;
  // Called on the reading thread before a read that would wait for input:
  // the reader's owner finishes what it can of what it holds first. True
  // while some of it waits for room elsewhere: the read then also ends at
  // StreamInput::WakeReader, and the hook runs again.
  std::function<bool()> before_wait;
};

struct MediaSource {
  MediaSource() = default;
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;
  ~MediaSource();

  AVFormatContext* fmt = nullptr;
  AVIOContext* avio = nullptr;  // own I/O of a stream source
  int video = -1;               // stream indices, -1 when absent
  int audio = -1;
  std::int64_t start_time = 0;  // AV_TIME_BASE units; time 0 of the port
  std::int32_t duration_ms = 0;
  bool is_stream = false;
  // A pushed MPEG-TS read without FFmpeg's parsers: each video packet is one
  // PES as the demuxer hands it out (one access unit). A parser would hold
  // every frame until the next one began.
  bool whole_pes = false;
  // A stream's reading state; with reader->ts the streams of `fmt` are made
  // from the PMT and packets come from the own PES assembly (ReadPacket).
  std::unique_ptr<StreamReader> reader;
  std::uint64_t input_offset = 0;  // stream bytes read before this source's first byte
  // Of the packet read last by the own TS input: the offset (as AVPacket::pos)
  // past the data that completed it; 0 when unknown (FFmpeg's demuxer).
  std::uint64_t packet_end = 0;
  bool played = false;  // a player used it: rewind before the next one

  // Milliseconds from the start of the media for a timestamp of stream `index`.
  std::int64_t ToMs(std::int64_t ts, int index) const;
  // A time in ms in the time base of stream `index`.
  std::int64_t FromMs(std::int64_t ms, int index) const;
};

// Opens and probes a file. On failure returns null and sets *error.
std::unique_ptr<MediaSource> OpenFileSource(const char* path, std::int32_t* error);

// Opens a pushed stream, blocking until enough data has arrived to probe it:
// for MPEG-TS with H.264 or HEVC video (or audio only) the tables (PAT, PMT)
// suffice, for other input FFmpeg's stream probe runs within the limits of
// orva_reference.h. TS whose first PMT lists at most one H.264/HEVC video
// and one AAC, MPEG or AC-3 audio stream (and no other audio, video or
// private PES) is read by the own PES assembly (ref_ts_demux.h); any other
// input by FFmpeg's demuxer. Returns null (and sets *error) on failure or when
// `input` is interrupted.
std::unique_ptr<MediaSource> OpenStreamSource(StreamInput* input, std::int32_t* error);

// The next packet of `source`, as av_read_frame: 0, AVERROR_EOF at the end,
// AVERROR_EXIT when a stream's input is interrupted.
int ReadPacket(MediaSource* source, AVPacket* packet);

// A decoder for stream `index` of `source`, with `threads` threads (0 =
// automatic). Files use frame threading where the codec has it, streams
// slice threading only (frame threads hold frames back). Null on failure,
// with *error set; a video decoder's pictures come from `pictures` if given.
AVCodecContext* OpenDecoder(const MediaSource& source, int index, int threads, std::int32_t* error,
                            FramePool* pictures = nullptr);

struct CodecContextDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
using DecoderPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

}  // namespace orva_ref

#endif  // ORVA_REF_MEDIA_H
