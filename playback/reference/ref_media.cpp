#include "ref_media.h"

#include <cstring>

#include "ref_common.h"
#include "ref_stream_input.h"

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

int ReadStream(void* opaque, std::uint8_t* buf, int size) {
  int n = static_cast<StreamInput*>(opaque)->Read(buf, size);
  if (n < 0) return AVERROR_EXIT;
  if (n == 0) return AVERROR_EOF;
  return n;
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
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kStreamIoBuffer));
  source->avio = buffer == nullptr ? nullptr
                                   : avio_alloc_context(buffer, kStreamIoBuffer, 0, input,
                                                        ReadStream, nullptr, nullptr);
  source->fmt = avformat_alloc_context();
  if (source->avio == nullptr || source->fmt == nullptr) {
    if (source->avio == nullptr) av_free(buffer);
    *error = ORVA_REF_ERR_INTERNAL;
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

AVCodecContext* OpenDecoder(const MediaSource& source, int index, int threads) {
  const AVStream* stream = source.fmt->streams[index];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return nullptr;
  if (avcodec_parameters_to_context(ctx, stream->codecpar) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  ctx->pkt_timebase = stream->time_base;
  ctx->thread_count = threads;
  ctx->thread_type = source.is_stream ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace orva_ref
