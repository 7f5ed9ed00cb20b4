#include "live_common.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qvplay {

namespace {

// rtsp: libavformat's RTSP client (interleaved over TCP); the elementary
// streams are remuxed into MPEG-TS in memory and handed out 1316 bytes at
// a time.
class RtspSource : public ThreadedSource {
 public:
  RtspSource(LiveUrl url, bool reconnect) : ThreadedSource(std::move(url), reconnect) {}
  ~RtspSource() override {
    stopThread();
    disconnect();
  }

 protected:
  bool connect(std::string& error, std::string& reason) override {
    m_in = avformat_alloc_context();
    if (m_in == nullptr) {
      error = reason = "out of memory";
      return false;
    }
    m_in->interrupt_callback = interruptCallback();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    int r = avformat_open_input(&m_in, m_url.text.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
      error = "cannot play " + m_url.text + ": " + avText(r);
      reason = avReason(r);
      return false;  // avformat_open_input freed the context
    }
    m_in->max_analyze_duration = AV_TIME_BASE;
    r = avformat_find_stream_info(m_in, nullptr);
    if (r < 0) {
      error = "cannot read the streams of " + m_url.text + ": " + avText(r);
      reason = "its streams cannot be read: " + avReason(r);
      disconnect();
      return false;
    }
    if (!startMuxer(error)) {
      reason = error;
      disconnect();
      return false;
    }
    return true;
  }

  bool readSome(std::string& why) override {
    AVPacket* packet = av_packet_alloc();
    int r = av_read_frame(m_in, packet);
    if (r < 0) {
      av_packet_free(&packet);
      why = r == AVERROR_EOF ? std::string("the server ended the stream")
                             : "the connection was lost: " + avText(r);
      return false;
    }
    remux(packet);
    av_packet_free(&packet);
    return true;
  }

  void disconnect() override {
    if (m_out != nullptr) {
      if (m_headerWritten) {
        // The last frame's packets go out too, as a shorter unit.
        av_write_trailer(m_out);
        flushUnits();
        if (!m_pending.empty()) deliver(m_pending.data(), m_pending.size());
      }
      if (m_out->pb != nullptr) {
        av_freep(&m_out->pb->buffer);  // the context does not own it
        avio_context_free(&m_out->pb);
      }
      avformat_free_context(m_out);
      m_out = nullptr;
    }
    m_headerWritten = false;
    m_pending.clear();
    m_streamMap.clear();
    m_lastDts.clear();
    if (m_in != nullptr) avformat_close_input(&m_in);
  }

 private:
  bool startMuxer(std::string& error) {
    int r = avformat_alloc_output_context2(&m_out, nullptr, "mpegts", nullptr);
    if (r < 0 || m_out == nullptr) {
      error = "cannot make an MPEG-TS muxer: " + avText(r);
      return false;
    }
    m_streamMap.assign(m_in->nb_streams, -1);
    m_lastDts.assign(m_in->nb_streams, AV_NOPTS_VALUE);
    for (unsigned i = 0; i < m_in->nb_streams; ++i) {
      const AVCodecParameters* par = m_in->streams[i]->codecpar;
      if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      AVStream* out = avformat_new_stream(m_out, nullptr);
      if (out == nullptr || avcodec_parameters_copy(out->codecpar, par) < 0) {
        error = "cannot add a stream to the MPEG-TS muxer";
        return false;
      }
      out->codecpar->codec_tag = 0;
      out->time_base = m_in->streams[i]->time_base;
      m_streamMap[i] = out->index;
    }
    if (m_out->nb_streams == 0) {
      error = m_url.text + " carries no audio or video stream";
      return false;
    }
    constexpr int kIoBytes = 4096;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBytes));
    m_out->pb =
        avio_alloc_context(buffer, kIoBytes, 1, this, nullptr, &RtspSource::written, nullptr);
    if (m_out->pb == nullptr) {
      av_free(buffer);
      error = "out of memory";
      return false;
    }
    // Each frame goes out as it is written, not held for interleaving.
    m_out->max_delay = 0;
    r = avformat_write_header(m_out, nullptr);
    if (r < 0) {
      error = "cannot start the MPEG-TS muxer: " + avText(r);
      return false;
    }
    m_headerWritten = true;
    flushUnits();
    return true;
  }

  void remux(AVPacket* packet) {
    unsigned in = static_cast<unsigned>(packet->stream_index);
    if (in >= m_streamMap.size() || m_streamMap[in] < 0) return;
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
    if (packet->dts == AV_NOPTS_VALUE) {
      // The first frame comes before the sender's clock is known; it is
      // the key frame that decoding starts from, so it goes out just
      // before the next one.
      packet->dts = m_lastDts[in] == AV_NOPTS_VALUE ? 0 : m_lastDts[in] + 1;
    }
    if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
    // The muxer refuses time running backwards: skip such a packet.
    if (m_lastDts[in] != AV_NOPTS_VALUE && packet->dts <= m_lastDts[in]) return;
    m_lastDts[in] = packet->dts;
    AVStream* out = m_out->streams[m_streamMap[in]];
    av_packet_rescale_ts(packet, m_in->streams[in]->time_base, out->time_base);
    packet->stream_index = out->index;
    packet->pos = -1;
    if (av_write_frame(m_out, packet) >= 0) flushUnits();
  }

  void flushUnits() {
    avio_flush(m_out->pb);
    std::size_t at = 0;
    for (; m_pending.size() - at >= kTsUnit; at += kTsUnit) deliver(&m_pending[at], kTsUnit);
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // libavformat's write callback (FFmpeg 5.1 passes a non-const buffer).
  static int written(void* self, std::uint8_t* data, int size) {
    auto* source = static_cast<RtspSource*>(self);
    source->m_pending.insert(source->m_pending.end(), data, data + size);
    return size;
  }

  AVFormatContext* m_in = nullptr;
  AVFormatContext* m_out = nullptr;
  bool m_headerWritten = false;
  std::vector<int> m_streamMap;  // input stream -> output stream, -1 unused
  std::vector<std::int64_t> m_lastDts;
  std::vector<unsigned char> m_pending;  // muxed bytes not yet a whole unit
};

}  // namespace

std::unique_ptr<LiveSource> makeRtspSource(const LiveUrl& url, bool reconnect) {
  return std::make_unique<RtspSource>(url, reconnect);
}

}  // namespace qvplay
