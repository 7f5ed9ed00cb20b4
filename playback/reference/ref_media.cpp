#include "ref_media.h"

#include <algorithm>
#include <cstring>

#include "ref_common.h"
#include "ref_frame_pool.h"
#include "ref_stream_input.h"
#include "ref_ts_demux.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace orva_ref {

namespace {
constexpr int kStreamIoBuffer = 32 * 1024;
// Limits of the stream probe: the TS header scan ends at the first PMT, the
// full probe (other input) at whichever limit comes first.
constexpr std::int64_t kStreamProbeSize = ORVA_REF_PROBE_BYTES;
constexpr std::int64_t kHeldProbeBytes = 32;
constexpr std::int64_t kStreamAnalyzeDuration = ORVA_REF_PROBE_MS * (AV_TIME_BASE / 1000);

constexpr std::size_t kAssemblerBlock = 64 * 1024;
constexpr int kTsTimeBase = 90000;
// Data seen without three sync bytes 188 apart means "not TS".
constexpr std::size_t kTsPacketBytes = ORVA_REF_TS_PACKET;
constexpr std::size_t kTsDetectBytes = 16 * kTsPacketBytes;
constexpr int kTsSyncRun = 3;

// A read of the input after the reader's hook (see StreamReader).
int ReadInput(StreamReader* reader, std::uint8_t* buf, int size) {
  for (;;) {
    const bool wakeable = reader->before_wait &&
                          reader->input->pushed() == reader->input->consumed() &&
                          reader->before_wait();
    const int n = reader->input->Read(buf, size, wakeable);
    if (n != StreamInput::kWoken) return n;
  }
}

int ReadStream(void* opaque, std::uint8_t* buf, int size) {
  auto* reader = static_cast<StreamReader*>(opaque);
  if (reader->replayed < reader->replay.size()) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size),
                                                reader->replay.size() - reader->replayed);
    std::memcpy(buf, reader->replay.data() + reader->replayed, n);
    reader->replayed += n;
    if (reader->replayed == reader->replay.size()) {
      reader->replay.clear();
      reader->replay.shrink_to_fit();
      reader->replayed = 0;
    }
    return static_cast<int>(n);
  }
  const int n = ReadInput(reader, buf, size);
  if (n < 0) return AVERROR_EXIT;
  if (n == 0) return AVERROR_EOF;
  return n;
}

enum class InputKind { kUndecided, kTs, kOther };

// TS when three sync bytes 188 apart start within the first packet's length.
InputKind DetectTs(const std::vector<std::uint8_t>& data) {
  const std::size_t run = (kTsSyncRun - 1) * kTsPacketBytes;
  for (std::size_t at = 0; at < kTsPacketBytes && at + run < data.size(); ++at) {
    bool sync = true;
    for (int i = 0; i < kTsSyncRun && sync; ++i) sync = data[at + i * kTsPacketBytes] == 0x47;
    if (sync) return InputKind::kTs;
  }
  return data.size() >= kTsDetectBytes ? InputKind::kOther : InputKind::kUndecided;
}

// The codec of a PMT stream type the own PES assembly takes; NONE for
// types it leaves out of play, and false for types that make it give the
// stream to FFmpeg's demuxer (other codecs, private PES with descriptors).
bool AssemblerCodec(int stream_type, AVMediaType* type, AVCodecID* codec) {
  *type = AVMEDIA_TYPE_UNKNOWN;
  *codec = AV_CODEC_ID_NONE;
  switch (stream_type) {
    case 0x1B:
      *type = AVMEDIA_TYPE_VIDEO;
      *codec = AV_CODEC_ID_H264;
      return true;
    case 0x24:
      *type = AVMEDIA_TYPE_VIDEO;
      *codec = AV_CODEC_ID_HEVC;
      return true;
    case 0x0F:  // AAC in ADTS
      *type = AVMEDIA_TYPE_AUDIO;
      *codec = AV_CODEC_ID_AAC;
      return true;
    case 0x03:  // MPEG-1 and MPEG-2 audio: FFmpeg's MPEG audio decoder takes every layer
    case 0x04:
      *type = AVMEDIA_TYPE_AUDIO;
      *codec = AV_CODEC_ID_MP3;
      return true;
    case 0x81:
      *type = AVMEDIA_TYPE_AUDIO;
      *codec = AV_CODEC_ID_AC3;
      return true;
    case 0x05:  // private sections, DSM-CC and splice information carry no PES to play
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x86:
      return true;
    default:
      return false;
  }
}

// Builds the streams of `source->fmt` from the assembler's PMT; false when
// the stream is for FFmpeg's demuxer.
bool StreamsFromTables(MediaSource* source, const TsDemuxer& ts) {
  int videos = 0;
  int audios = 0;
  for (const TsStream& es : ts.streams()) {
    AVMediaType type;
    AVCodecID codec;
    if (!AssemblerCodec(es.stream_type, &type, &codec)) return false;
    videos += type == AVMEDIA_TYPE_VIDEO;
    audios += type == AVMEDIA_TYPE_AUDIO;
  }
  if (videos + audios == 0 || videos > 1 || audios > 1) return false;
  for (const TsStream& es : ts.streams()) {
    AVMediaType type;
    AVCodecID codec;
    AssemblerCodec(es.stream_type, &type, &codec);
    if (codec == AV_CODEC_ID_NONE) continue;
    AVStream* st = avformat_new_stream(source->fmt, nullptr);
    if (st == nullptr) return false;
    st->id = es.pid;
    st->time_base = AVRational{1, kTsTimeBase};
    st->codecpar->codec_type = type;
    st->codecpar->codec_id = codec;
  }
  return true;
}

// Reads the start of a pushed stream until its kind is known: TS with
// tables the own assembly takes (true, `source` set up for it), or input
// for FFmpeg (false, the bytes read kept for it). -1 when interrupted.
int OpenAssembled(MediaSource* source, std::int32_t* error) {
  StreamReader* reader = source->reader.get();
  reader->block.resize(kAssemblerBlock);
  InputKind kind = InputKind::kUndecided;
  auto ts = std::make_unique<TsDemuxer>();
  while (reader->replay.size() < static_cast<std::size_t>(kStreamProbeSize)) {
    const int n = reader->input->Read(reader->block.data(), static_cast<int>(reader->block.size()));
    if (n < 0) {
      *error = ORVA_REF_ERR_OPEN_FAILED;
      return -1;
    }
    if (n == 0) return 0;  // FFmpeg gets what there is, and the end
    reader->replay.insert(reader->replay.end(), reader->block.begin(), reader->block.begin() + n);
    if (kind == InputKind::kUndecided) {
      kind = DetectTs(reader->replay);
      if (kind == InputKind::kOther) return 0;
      if (kind == InputKind::kTs) ts->Feed(reader->replay.data(), reader->replay.size());
    } else {
      ts->Feed(reader->block.data(), static_cast<std::size_t>(n));
    }
    if (!ts->tables_known()) continue;
    source->fmt = avformat_alloc_context();
    if (source->fmt == nullptr) {
      *error = ORVA_REF_ERR_NO_MEMORY;
      return -1;
    }
    if (!StreamsFromTables(source, *ts)) {
      avformat_free_context(source->fmt);
      source->fmt = nullptr;
      return 0;
    }
    reader->replay.clear();
    reader->ts = std::move(ts);
    source->whole_pes = true;
    return 1;
  }
  return 0;
}

void FindStreams(MediaSource* source) {
  source->video = av_find_best_stream(source->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  source->audio = av_find_best_stream(source->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  for (unsigned i = 0; i < source->fmt->nb_streams; ++i) {
    // Streams known from the tables only have no sample rate yet, which
    // av_find_best_stream requires of audio.
    const AVCodecParameters* par = source->fmt->streams[i]->codecpar;
    const bool known = par->codec_id != AV_CODEC_ID_NONE;
    if (source->video < 0 && known && par->codec_type == AVMEDIA_TYPE_VIDEO) source->video = i;
    if (source->audio < 0 && known && par->codec_type == AVMEDIA_TYPE_AUDIO) source->audio = i;
  }
  if (source->video < 0) source->video = -1;
  if (source->audio < 0) source->audio = -1;
  source->start_time = source->fmt->start_time == AV_NOPTS_VALUE ? 0 : source->fmt->start_time;
  if (source->fmt->duration != AV_NOPTS_VALUE && source->fmt->duration > 0) {
    source->duration_ms =
        static_cast<std::int32_t>(av_rescale(source->fmt->duration, 1000, AV_TIME_BASE));
  }
}
// MPEG-TS whose streams are all known from the tables and need no parser:
// H.264 or HEVC video, whose PES each hold one access unit, and audio (the
// decoders take several frames per packet), one stream of each at most.
bool TablesSuffice(const AVFormatContext* fmt) {
  if (std::strcmp(fmt->iformat->name, "mpegts") != 0) return false;
  // One of each at most: the tables give no stream's parameters (only the
  // decoders fill them in), so among several there is nothing to choose by.
  int videos = 0;
  int audios = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) return false;
      ++videos;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (par->codec_id == AV_CODEC_ID_NONE) return false;
      ++audios;
    }
  }
  return videos + audios > 0 && videos <= 1 && audios <= 1;
}
}  // namespace

MediaSource::~MediaSource() {
  if (fmt != nullptr) avformat_close_input(&fmt);
  if (avio != nullptr) {
    av_freep(&avio->buffer);
    avio_context_free(&avio);
  }
}

std::int64_t MediaSource::ToMs(std::int64_t ts, int index) const {
  const AVRational tb = fmt->streams[index]->time_base;
  return av_rescale_q(ts, tb, AVRational{1, 1000}) -
         av_rescale_q(start_time, AV_TIME_BASE_Q, AVRational{1, 1000});
}

std::int64_t MediaSource::FromMs(std::int64_t ms, int index) const {
  const AVRational tb = fmt->streams[index]->time_base;
  return av_rescale_q(ms, AVRational{1, 1000}, tb) + av_rescale_q(start_time, AV_TIME_BASE_Q, tb);
}

std::unique_ptr<MediaSource> OpenFileSource(const char* path, std::int32_t* error) {
  auto source = std::make_unique<MediaSource>();
  if (avformat_open_input(&source->fmt, path, nullptr, nullptr) < 0 ||
      avformat_find_stream_info(source->fmt, nullptr) < 0) {
    *error = ORVA_REF_ERR_OPEN_FAILED;
    return nullptr;
  }
  FindStreams(source.get());
  if (source->video < 0 && source->audio < 0) {
    *error = ORVA_REF_ERR_OPEN_FAILED;
    return nullptr;
  }
  return source;
}

std::unique_ptr<MediaSource> OpenStreamSource(StreamInput* input, std::int32_t* error) {
  auto source = std::make_unique<MediaSource>();
  source->is_stream = true;
  source->input_offset = input->consumed();
  source->reader = std::make_unique<StreamReader>();
  source->reader->input = input;
  const int assembled = OpenAssembled(source.get(), error);
  if (assembled < 0) return nullptr;
  if (assembled > 0) {
    FindStreams(source.get());
    source->start_time = 0;
    source->duration_ms = 0;
    return source;
  }
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kStreamIoBuffer));
  source->avio = buffer == nullptr
                     ? nullptr
                     : avio_alloc_context(buffer, kStreamIoBuffer, 0, source->reader.get(),
                                          ReadStream, nullptr, nullptr);
  source->fmt = avformat_alloc_context();
  if (source->avio == nullptr || source->fmt == nullptr) {
    if (source->avio == nullptr) av_free(buffer);
    *error = ORVA_REF_ERR_NO_MEMORY;
    return nullptr;
  }
  source->avio->seekable = 0;
  source->fmt->pb = source->avio;
  source->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  source->fmt->probesize = kStreamProbeSize;
  source->fmt->max_analyze_duration = kStreamAnalyzeDuration;
  if (avformat_open_input(&source->fmt, nullptr, nullptr, nullptr) < 0) {
    // avformat_open_input frees the context on failure.
    source->fmt = nullptr;
    *error = ORVA_REF_ERR_OPEN_FAILED;
    return nullptr;
  }
  source->fmt->fps_probe_size = 0;
  if (TablesSuffice(source->fmt)) {
    // Decoders open from the PMT's codec ids; parameter sets come in-band.
    source->whole_pes = true;
    source->fmt->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    // The TS demuxer asks for the content of AAC and MPEG audio streams to be
    // probed, and libavformat holds every packet back until that probe ends:
    // a tiny limit ends it at the first packet (the codec comes from the PMT).
    source->fmt->probesize = kHeldProbeBytes;
  } else if (avformat_find_stream_info(source->fmt, nullptr) < 0) {
    *error = ORVA_REF_ERR_OPEN_FAILED;
    return nullptr;
  }
  FindStreams(source.get());
  source->start_time = 0;   // the timeline's origin, once the first packet is read
  source->duration_ms = 0;  // a stream has no length
  if (source->video < 0 && source->audio < 0) {
    *error = ORVA_REF_ERR_OPEN_FAILED;
    return nullptr;
  }
  return source;
}

StreamReader::StreamReader() = default;
StreamReader::~StreamReader() = default;

int ReadPacket(MediaSource* source, AVPacket* packet) {
  StreamReader* reader = source->reader.get();
  if (reader == nullptr || !reader->ts) {
    source->packet_end = 0;
    return av_read_frame(source->fmt, packet);
  }
  for (;;) {
    PesUnit unit;
    while (reader->ts->Pop(&unit)) {
      int index = -1;
      for (unsigned i = 0; i < source->fmt->nb_streams; ++i) {
        if (source->fmt->streams[i]->id == unit.pid) index = static_cast<int>(i);
      }
      if (index < 0) continue;
      if (av_new_packet(packet, static_cast<int>(unit.payload.size())) < 0) return AVERROR(ENOMEM);
      std::memcpy(packet->data, unit.payload.data(), unit.payload.size());
      packet->stream_index = index;
      packet->pts = unit.pts;
      packet->dts = unit.dts;
      packet->pos = static_cast<std::int64_t>(unit.pos);
      source->packet_end = unit.end;
      if (unit.random_access) packet->flags |= AV_PKT_FLAG_KEY;
      if (unit.corrupt) packet->flags |= AV_PKT_FLAG_CORRUPT;
      return 0;
    }
    if (reader->ended) return AVERROR_EOF;
    const int n = ReadInput(reader, reader->block.data(), static_cast<int>(reader->block.size()));
    if (n < 0) return AVERROR_EXIT;
    if (n == 0) {
      reader->ts->Finish();
      reader->ended = true;
      continue;
    }
    reader->ts->Feed(reader->block.data(), static_cast<std::size_t>(n));
  }
}

AVCodecContext* OpenDecoder(const MediaSource& source, int index, int threads, std::int32_t* error,
                            FramePool* pictures) {
  const AVStream* stream = source.fmt->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    *error = ORVA_REF_ERR_OPEN_FAILED;
    return nullptr;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) {
    *error = ORVA_REF_ERR_NO_MEMORY;
    return nullptr;
  }
  int result = avcodec_parameters_to_context(ctx, stream->codecpar);
  if (result < 0) {
    *error = result == AVERROR(ENOMEM) ? ORVA_REF_ERR_NO_MEMORY : ORVA_REF_ERR_OPEN_FAILED;
    avcodec_free_context(&ctx);
    return nullptr;
  }
  ctx->pkt_timebase = stream->time_base;
  ctx->thread_count = threads;
  ctx->thread_type = source.is_stream ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (pictures != nullptr) pictures->Attach(ctx);
  result = avcodec_open2(ctx, codec, nullptr);
  if (result < 0) {
    *error = result == AVERROR(ENOMEM) ? ORVA_REF_ERR_NO_MEMORY : ORVA_REF_ERR_OPEN_FAILED;
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace orva_ref
