/*
 * Keeps a reference to the most recent frame and turns a frame into a picture file on request.
 * LastFrameStore swaps and hands out references under its mutex, so the slow work can run on a
 * caller's own reference without that lock. WritePicture chooses pixel format and codec, Convert
 * fills a new frame in that format, and Encode compresses it in memory before it opens the file.
 */
#include "ref_snapshot.h"

#include <cstdio>

#include "ref_common.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace orva_ref {

namespace {

struct SwsDeleter {
  void operator()(SwsContext* ctx) const { sws_freeContext(ctx); }
};

// Converts `frame` to `format` at its own size; `full_range` asks for JPEG
// levels, which swscale applies only when told the ranges explicitly.
FramePtr Convert(const AVFrame* frame, AVPixelFormat format, bool full_range) {
  FramePtr out(av_frame_alloc());
  if (!out) return nullptr;
  out->format = format;
  out->width = frame->width;
  out->height = frame->height;
  // Format, width and height must be set by now, since the buffer sizes are computed from them.
  if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
  std::unique_ptr<SwsContext, SwsDeleter> sws(sws_alloc_context());
  if (!sws) return nullptr;
  av_opt_set_int(sws.get(), "srcw", frame->width, 0);
  av_opt_set_int(sws.get(), "srch", frame->height, 0);
  av_opt_set_int(sws.get(), "src_format", frame->format, 0);
  av_opt_set_int(sws.get(), "dstw", frame->width, 0);
  av_opt_set_int(sws.get(), "dsth", frame->height, 0);
  av_opt_set_int(sws.get(), "dst_format", format, 0);
  av_opt_set_int(sws.get(), "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
  av_opt_set_int(sws.get(), "src_range", frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0, 0);
  av_opt_set_int(sws.get(), "dst_range", full_range ? 1 : 0, 0);
  // The options above take effect here, so each must be set before this call.
  if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return nullptr;
  sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
  return out;
}

bool Encode(const AVFrame* picture, AVCodecID codec_id, const char* path, std::int32_t* error) {
  const AVCodec* codec = avcodec_find_encoder(codec_id);
  // A null codec is caught here because avcodec_alloc_context3 accepts null and would return a
  // context with no encoder behind it.
  DecoderPtr ctx(codec == nullptr ? nullptr : avcodec_alloc_context3(codec));
  if (!ctx) {
    *error = ORVA_REF_ERR_INTERNAL;
    return false;
  }
  ctx->width = picture->width;
  ctx->height = picture->height;
  ctx->pix_fmt = static_cast<AVPixelFormat>(picture->format);
  ctx->time_base = AVRational{1, 25};
  ctx->sample_aspect_ratio = AVRational{1, 1};  // without it no JFIF header is written
  if (codec_id == AV_CODEC_ID_MJPEG) {
    ctx->color_range = AVCOL_RANGE_JPEG;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    // global_quality is in lambda units, so quantiser scale 2 is multiplied by FF_QP2LAMBDA.
    ctx->global_quality = FF_QP2LAMBDA * 2;
  }
  PacketPtr packet(av_packet_alloc());
  // The null frame starts draining, so the encoder gives out its one packet without waiting for
  // further pictures. A failure up to here leaves a file already at `path` untouched.
  if (!packet || avcodec_open2(ctx.get(), codec, nullptr) < 0 ||
      avcodec_send_frame(ctx.get(), picture) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0 ||
      avcodec_receive_packet(ctx.get(), packet.get()) < 0) {
    *error = ORVA_REF_ERR_INTERNAL;
    return false;
  }
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    *error = ORVA_REF_ERR_WRITE_FAILED;
    return false;
  }
  bool written =
      std::fwrite(packet->data, 1, packet->size, file) == static_cast<size_t>(packet->size);
  // fclose comes first so that the file is closed even after a short write; it also flushes
  // buffered bytes, so a full disk may show only here.
  written = (std::fclose(file) == 0) && written;
  if (!written) {
    std::remove(path);
    *error = ORVA_REF_ERR_WRITE_FAILED;
  }
  return written;
}

}  // namespace

LastFrameStore::LastFrameStore() : frame_(av_frame_alloc()) {}

void LastFrameStore::Store(const AVFrame* frame) {
  MutexLock lock(mu_);
  // av_frame_ref needs an empty destination, and skipping this would leak the earlier frame's
  // buffers. If the new reference fails, the store counts as empty.
  av_frame_unref(frame_.get());
  has_frame_ = av_frame_ref(frame_.get(), frame) == 0;
}

FramePtr LastFrameStore::Take() const {
  MutexLock lock(mu_);
  if (!has_frame_) return nullptr;
  // Cloned under the lock, so a concurrent Store cannot unref the frame midway. A failed clone
  // also gives null.
  return FramePtr(av_frame_clone(frame_.get()));
}

bool WritePicture(const AVFrame* frame, const char* path, int type, std::int32_t* error) {
  FramePtr picture;
  AVCodecID codec;
  if (type == ORVA_REF_PICTURE_BMP) {
    picture = Convert(frame, AV_PIX_FMT_BGR24, false);
    codec = AV_CODEC_ID_BMP;
  } else if (type == ORVA_REF_PICTURE_JPEG) {
    picture = Convert(frame, AV_PIX_FMT_YUV420P, true);
    codec = AV_CODEC_ID_MJPEG;
  } else {
    *error = ORVA_REF_ERR_BAD_ARGUMENT;
    return false;
  }
  if (!picture) {
    *error = ORVA_REF_ERR_INTERNAL;
    return false;
  }
  // Convert sets no range on its result, so the full-range samples are tagged here for the
  // encoder.
  if (type == ORVA_REF_PICTURE_JPEG) picture->color_range = AVCOL_RANGE_JPEG;
  return Encode(picture.get(), codec, path, error);
}

}  // namespace orva_ref
