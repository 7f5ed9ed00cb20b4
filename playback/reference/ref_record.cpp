#include "ref_record.h"

#include "ref_common.h"

namespace orva_ref {

RecordTap::~RecordTap() { Stop(); }

bool RecordTap::Start(const char* path, std::uint64_t start_offset, std::int32_t* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ != nullptr) {
    *error = ORVA_REF_ERR_ALREADY;
    return false;
  }
  // The extension picks the container; an unknown one gets MPEG-TS.
  const AVOutputFormat* format = av_guess_format(nullptr, path, nullptr);
  if (format == nullptr) format = av_guess_format("mpegts", nullptr, nullptr);
  if (avformat_alloc_output_context2(&out_, format, nullptr, path) < 0 || out_ == nullptr) {
    out_ = nullptr;
    *error = ORVA_REF_ERR_INTERNAL;
    return false;
  }
  if (!(format->flags & AVFMT_NOFILE) && avio_open(&out_->pb, path, AVIO_FLAG_WRITE) < 0) {
    avformat_free_context(out_);
    out_ = nullptr;
    *error = ORVA_REF_ERR_WRITE_FAILED;
    return false;
  }
  header_written_ = false;
  failed_ = false;
  start_offset_ = start_offset;
  stream_map_.clear();
  last_dts_.clear();
  armed_.store(true, std::memory_order_release);
  return true;
}

void RecordTap::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

void RecordTap::CloseLocked() {
  if (out_ == nullptr) return;
  armed_.store(false, std::memory_order_release);
  if (header_written_ && !failed_) av_write_trailer(out_);
  if (!(out_->oformat->flags & AVFMT_NOFILE)) avio_closep(&out_->pb);
  avformat_free_context(out_);
  out_ = nullptr;
}

bool RecordTap::BeginLocked(const MediaSource& source) {
  const AVFormatContext* in = source.fmt;
  stream_map_.assign(in->nb_streams, -1);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* par = in->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (avformat_query_codec(out_->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) == 0) continue;
    AVStream* stream = avformat_new_stream(out_, nullptr);
    if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, par) < 0) return false;
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->streams[i]->time_base;
    stream_map_[i] = stream->index;
  }
  if (out_->nb_streams == 0 || avformat_write_header(out_, nullptr) < 0) return false;
  last_dts_.assign(out_->nb_streams, AV_NOPTS_VALUE);
  header_written_ = true;
  return true;
}

void RecordTap::OnPacket(const MediaSource& source, const AVPacket* packet) {
  if (!armed_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ == nullptr || failed_) return;
  const int in_index = packet->stream_index;
  if (!header_written_) {
    // The record starts at data handed in after the request, on a key frame
    // of the video (of any stream when there is no video), so it decodes.
    if (source.is_stream && packet->pos >= 0 &&
        source.input_offset + static_cast<std::uint64_t>(packet->pos) < start_offset_) {
      return;
    }
    bool anchor = source.video >= 0 ? in_index == source.video : in_index == source.audio;
    if (!anchor || !(packet->flags & AV_PKT_FLAG_KEY)) return;
    std::int64_t first = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (first == AV_NOPTS_VALUE) return;
    if (!BeginLocked(source)) {
      failed_ = true;
      return;
    }
    ts_offset_ = av_rescale_q(first, source.fmt->streams[in_index]->time_base, AV_TIME_BASE_Q);
  }
  if (in_index < 0 || in_index >= static_cast<int>(stream_map_.size())) return;
  const int out_index = stream_map_[in_index];
  if (out_index < 0) return;
  const AVRational in_tb = source.fmt->streams[in_index]->time_base;
  const AVRational out_tb = out_->streams[out_index]->time_base;
  const std::int64_t offset = av_rescale_q(ts_offset_, AV_TIME_BASE_Q, in_tb);
  PacketPtr copy(av_packet_clone(packet));
  if (!copy) return;
  if (copy->dts == AV_NOPTS_VALUE) copy->dts = copy->pts;
  if (copy->pts == AV_NOPTS_VALUE) copy->pts = copy->dts;
  if (copy->dts == AV_NOPTS_VALUE) return;
  copy->dts -= offset;
  copy->pts -= offset;
  if (copy->dts < 0) return;  // belongs before the record's first frame
  copy->dts = av_rescale_q_rnd(copy->dts, in_tb, out_tb,
                               static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  copy->pts = av_rescale_q_rnd(copy->pts, in_tb, out_tb,
                               static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  copy->duration = av_rescale_q(copy->duration, in_tb, out_tb);
  std::int64_t& last = last_dts_[out_index];
  if (last != AV_NOPTS_VALUE && copy->dts <= last) {
    copy->dts = last + 1;
    if (copy->pts < copy->dts) copy->pts = copy->dts;
  }
  last = copy->dts;
  copy->stream_index = out_index;
  copy->pos = -1;
  if (av_interleaved_write_frame(out_, copy.get()) < 0) failed_ = true;
}

}  // namespace orva_ref
