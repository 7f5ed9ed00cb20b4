/*
 * Remuxes already encoded packets into a record file along two paths that meet in RecordWriter.
 * Packets of a file port reach the tap's own writer through OnPacket, under the tap's lock. Bytes
 * of a stream port go into the feed, from which the record's thread demuxes them through a custom
 * I/O context into a writer that thread owns. The writer creates its file at once but holds back
 * the header until a key frame of the anchor stream arrives. Stop turns off both inputs before it
 * ends the feed, joins the thread and closes the file.
 */
#include "ref_record.h"

#include <algorithm>
#include <system_error>

#include "ref_common.h"

namespace orva_ref {

namespace {
constexpr int kRecordIoBuffer = 32 * 1024;
constexpr int kMaxReadErrors = 64;
// A record may join a stream anywhere: the parameter sets come with the
// next key frame, which may lie a few seconds on. Only the record waits for
// it; play has probed on its own.
constexpr std::int64_t kRecordProbeSize = 8 << 20;
constexpr std::int64_t kRecordAnalyzeDuration = 5 * static_cast<std::int64_t>(AV_TIME_BASE);

// I/O callback of the demuxer. The feed reports its end as 0, which is turned into AVERROR_EOF
// because FFmpeg expects an error code there, not an empty read.
int ReadFeed(void* opaque, std::uint8_t* buf, int size) {
  const std::size_t n = static_cast<RecordFeed*>(opaque)->Read(buf, static_cast<std::size_t>(size));
  return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int AnchorOf(const AVFormatContext* in) {
  const int video =
      av_find_best_stream(const_cast<AVFormatContext*>(in), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0) return video;
  const int audio =
      av_find_best_stream(const_cast<AVFormatContext*>(in), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  return audio >= 0 ? audio : -1;
}
}  // namespace

// ---- the output file ----

RecordWriter::~RecordWriter() { Close(); }

bool RecordWriter::Open(const char* path, std::int32_t* error) {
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
  // The tap reuses one writer for its file records, so state of the previous record is cleared
  // here. The timestamp offset needs no reset: Write sets it together with the header.
  header_written_ = false;
  failed_ = false;
  stream_map_.clear();
  last_dts_.clear();
  return true;
}

void RecordWriter::Close() {
  if (out_ == nullptr) return;
  // A trailer is valid only after a header, so a record that never saw its key frame closes
  // without one, as does one whose write failed.
  if (header_written_ && !failed_) av_write_trailer(out_);
  if (!(out_->oformat->flags & AVFMT_NOFILE)) avio_closep(&out_->pb);
  avformat_free_context(out_);
  out_ = nullptr;
}

bool RecordWriter::Begin(const AVFormatContext* in) {
  // Inputs that are skipped keep -1, so output indexes stay dense: video, subtitle, audio gives
  // {0, -1, 1}.
  stream_map_.assign(in->nb_streams, -1);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* par = in->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // Only a definite 0 excludes a codec; a negative result means the container cannot tell, and
    // the stream is tried.
    if (avformat_query_codec(out_->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) == 0) continue;
    AVStream* stream = avformat_new_stream(out_, nullptr);
    if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, par) < 0) return false;
    // The tag belongs to the source container; 0 lets the muxer choose one that fits its own.
    stream->codecpar->codec_tag = 0;
    // Only a hint: avformat_write_header may change it, which is why Write reads the output time
    // base afresh after Begin.
    stream->time_base = in->streams[i]->time_base;
    stream_map_[i] = stream->index;
  }
  if (out_->nb_streams == 0 || avformat_write_header(out_, nullptr) < 0) return false;
  last_dts_.assign(out_->nb_streams, AV_NOPTS_VALUE);
  header_written_ = true;
  return true;
}

void RecordWriter::Write(const AVFormatContext* in, int anchor, const AVPacket* packet) {
  if (out_ == nullptr || failed_) return;
  const int in_index = packet->stream_index;
  if (!header_written_) {
    // The record starts on a key frame of the anchor stream, so it decodes.
    if (in_index != anchor || !(packet->flags & AV_PKT_FLAG_KEY)) return;
    const std::int64_t first = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (first == AV_NOPTS_VALUE) return;
    if (!Begin(in)) {
      failed_ = true;
      return;
    }
    // Kept in microseconds so that one offset serves streams with different time bases. A first
    // dts of 900000 at 1/90000 gives 10000000, which is 480000 for audio at 1/48000.
    ts_offset_ = av_rescale_q(first, in->streams[in_index]->time_base, AV_TIME_BASE_Q);
  }
  if (in_index < 0 || in_index >= static_cast<int>(stream_map_.size())) return;
  const int out_index = stream_map_[in_index];
  if (out_index < 0) return;
  const AVRational in_tb = in->streams[in_index]->time_base;
  const AVRational out_tb = out_->streams[out_index]->time_base;
  const std::int64_t offset = av_rescale_q(ts_offset_, AV_TIME_BASE_Q, in_tb);
  // The clone shares the data but has its own timestamps, so the caller's packet stays unchanged.
  PacketPtr copy(av_packet_clone(packet));
  if (!copy) return;
  if (copy->dts == AV_NOPTS_VALUE) copy->dts = copy->pts;
  if (copy->pts == AV_NOPTS_VALUE) copy->pts = copy->dts;
  if (copy->dts == AV_NOPTS_VALUE) return;
  copy->dts -= offset;
  copy->pts -= offset;
  if (copy->dts < 0) return;  // belongs before the record's first frame
  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  copy->dts = av_rescale_q_rnd(copy->dts, in_tb, out_tb, rounding);
  copy->pts = av_rescale_q_rnd(copy->pts, in_tb, out_tb, rounding);
  copy->duration = av_rescale_q(copy->duration, in_tb, out_tb);
  std::int64_t& last = last_dts_[out_index];
  // Muxers want rising dts within a stream. With 100 written last, another packet with dts and pts
  // 100 goes out with both at 101; pts is raised only where it would fall below dts.
  if (last != AV_NOPTS_VALUE && copy->dts <= last) {
    copy->dts = last + 1;
    if (copy->pts < copy->dts) copy->pts = copy->dts;
  }
  last = copy->dts;
  copy->stream_index = out_index;
  copy->pos = -1;
  // Takes over the clone's reference even on failure, leaving an empty packet for PacketPtr to
  // free. One failed write ends the record: later packets are ignored.
  if (av_interleaved_write_frame(out_, copy.get()) < 0) failed_ = true;
}

// ---- a stream's head ----

void StreamHead::Reset() {
  // Swapping with an empty vector gives back the memory, which clear() would keep.
  std::vector<std::uint8_t>().swap(bytes_);
  complete_ = false;
}

void StreamHead::Keep(const std::uint8_t* data, std::size_t length) {
  if (complete_) return;
  // MPEG-TS can be joined anywhere: nothing to keep.
  if (bytes_.empty() && length > 0 && data[0] == 0x47 &&
      (length <= ORVA_REF_TS_PACKET || data[ORVA_REF_TS_PACKET] == 0x47)) {
    complete_ = true;
    return;
  }
  // Cuts the last piece to fit: with 60 KiB kept, a 10 KiB packet adds 4 KiB and completes the
  // head.
  const std::size_t n = std::min(length, kLimit - bytes_.size());
  bytes_.insert(bytes_.end(), data, data + n);
  complete_ = bytes_.size() == kLimit;
}

// ---- the record ----

RecordTap::~RecordTap() { Stop(); }

bool RecordTap::Start(const char* path, Input input, const std::vector<std::uint8_t>& head,
                      std::int32_t* error) {
  MutexLock lock(mu_);
  if (writer_.is_open() || thread_.joinable()) {
    *error = ORVA_REF_ERR_ALREADY;
    return false;
  }
  if (input == Input::kFile) {
    if (!writer_.Open(path, error)) return false;
    armed_.store(true, std::memory_order_release);
    return true;
  }
  auto writer = std::make_unique<RecordWriter>();
  if (!writer->Open(path, error)) return false;
  // The feed must be open and hold the head before feeding_ is set, or live data could be refused
  // or land ahead of the container's header.
  feed_.Open();
  feed_.Push(head.data(), head.size());
  try {
    // A thread that cannot start destroys its copy of the writer, which
    // closes the file.
    thread_ = std::thread(&RecordTap::StreamMain, this, std::move(writer),
                          static_cast<std::int64_t>(head.size()));
  } catch (const std::system_error&) {
    feed_.Close();
    *error = ORVA_REF_ERR_INTERNAL;
    return false;
  }
  feeding_.store(true, std::memory_order_release);
  return true;
}

void RecordTap::Stop() {
  MutexLock lock(mu_);
  armed_.store(false, std::memory_order_release);
  feeding_.store(false, std::memory_order_release);
  if (thread_.joinable()) {
    feed_.End();  // the thread writes what is left, closes its file, then ends
    // Joining with the lock held cannot deadlock, since StreamMain never takes mu_. The feed is
    // closed only afterwards, because no Read may be running then.
    thread_.join();
    feed_.Close();
  }
  writer_.Close();
}

void RecordTap::OnPacket(const MediaSource& source, const AVPacket* packet) {
  if (source.is_stream || !armed_.load(std::memory_order_acquire)) return;
  MutexLock lock(mu_);
  // Checked again because Stop may have finished between the first test and getting the lock; the
  // mutex already gives the ordering, so relaxed is enough.
  if (!armed_.load(std::memory_order_relaxed)) return;
  writer_.Write(source.fmt, source.video >= 0 ? source.video : source.audio, packet);
}

void RecordTap::FeedSlow(const std::uint8_t* data, std::size_t length) {
  // Beyond the backlog limit the record loses data rather than the host
  // waiting for the disk.
  feed_.Push(data, length);
}

// Packets are told apart by byte position: with a head of 65536 bytes, one at 40000 is left out
// and one at 65536 is written. A packet of unknown position (negative) is written too.
void RecordTap::StreamMain(std::unique_ptr<RecordWriter> writer, std::int64_t skip_before) {
  MediaSource in;  // owns the demuxer and its I/O until the end
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kRecordIoBuffer));
  in.avio = buffer == nullptr ? nullptr
                              : avio_alloc_context(buffer, kRecordIoBuffer, 0, &feed_, ReadFeed,
                                                   nullptr, nullptr);
  in.fmt = avformat_alloc_context();
  bool opened = false;
  if (in.avio == nullptr) {
    // Without an I/O context nothing else owns the buffer, so it is freed here.
    av_free(buffer);
  } else if (in.fmt != nullptr) {
    // The feed can be read only forwards, so the demuxer must not try to seek.
    in.avio->seekable = 0;
    in.fmt->pb = in.avio;
    in.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    in.fmt->probesize = kRecordProbeSize;
    in.fmt->max_analyze_duration = kRecordAnalyzeDuration;
    if (avformat_open_input(&in.fmt, nullptr, nullptr, nullptr) < 0) {
      in.fmt = nullptr;  // freed by the failed open
    } else {
      opened = avformat_find_stream_info(in.fmt, nullptr) >= 0;
    }
  }
  const int anchor = opened ? AnchorOf(in.fmt) : -1;
  PacketPtr packet(av_packet_alloc());
  if (anchor >= 0 && packet) {
    int read_errors = 0;
    for (;;) {
      const int ret = av_read_frame(in.fmt, packet.get());
      if (ret < 0) {
        // Damaged data is tolerated: only the 64th error in a row ends the loop, as every good
        // packet resets the count.
        if (ret == AVERROR_EOF || avio_feof(in.fmt->pb) || ++read_errors >= kMaxReadErrors) break;
        continue;
      }
      read_errors = 0;
      // Packets of the head came before the record's start.
      if (packet->pos < 0 || packet->pos >= skip_before)
        writer->Write(in.fmt, anchor, packet.get());
      av_packet_unref(packet.get());
    }
  }
  // Whatever could not be read is consumed, so Stop never waits on it.
  std::uint8_t sink[4096];
  while (feed_.Read(sink, sizeof(sink)) > 0) {
  }
  writer->Close();
}

}  // namespace orva_ref
