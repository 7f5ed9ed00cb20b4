#include "live_source.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

namespace qvplay {

namespace {

constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kTsUnit = 1316;  // seven TS packets, as a network sender sends them
// Units a reader thread keeps for a caller that falls behind (about 10 MB).
constexpr std::size_t kMaxQueuedUnits = 8192;
// RFC 3550: a jump this large is a restarted sender, not loss.
constexpr std::uint32_t kMaxDropout = 3000;
constexpr std::uint32_t kMaxMisorder = 100;
constexpr int kReconnectPauseMs = 300;

std::string errnoText(int error) { return std::strerror(error); }

std::string avText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof text);
  return text;
}

bool hostCharsValid(const std::string& host) {
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// The address as "host:port" ("[v6]:port").
std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Resolves `url`'s host (empty: any local address when `passive`).
bool resolve(const LiveUrl& url, int socktype, bool passive, addrinfo*& result,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string port = std::to_string(url.port);
  int r = getaddrinfo(url.host.empty() ? nullptr : url.host.c_str(), port.c_str(), &hints, &result);
  if (r != 0) {
    error = "cannot resolve host '" + url.host + "' of " + url.text + ": " +
            (r == EAI_SYSTEM ? errnoText(errno) : gai_strerror(r));
    return false;
  }
  return true;
}

bool isMulticast(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// udp and rtp: one bound datagram socket, read on the caller's thread.
class DatagramSource : public LiveSource {
 public:
  explicit DatagramSource(LiveUrl url) : LiveSource(std::move(url)), m_buffer(kMaxDatagram) {}
  ~DatagramSource() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool open(std::string& error) override {
    addrinfo* list = nullptr;
    if (!resolve(m_url, SOCK_DGRAM, true, list, error)) return false;
    const addrinfo* ai = list;
    bool ok = bindTo(ai, error);
    freeaddrinfo(list);
    if (ok) markOpened();
    return ok;
  }

  std::string where() const override { return m_where; }
  int readyFd() const override { return m_fd; }

  Take take(std::vector<unsigned char>& unit) override {
    for (;;) {
      ssize_t n = receiveDatagram();
      if (n < 0) return Take::kNone;  // EAGAIN, or an error ICMP left behind
      if (n == 0) continue;
      if (m_url.scheme == LiveScheme::kUdp) {
        unit.assign(m_buffer.begin(), m_buffer.begin() + n);
        counted(unit.size());
        return Take::kUnit;
      }
      ++m_stats.datagrams;
      const unsigned char* payload = nullptr;
      std::size_t size = 0;
      switch (m_rtp.accept(m_buffer.data(), static_cast<std::size_t>(n), payload, size)) {
        case RtpDepacketizer::Verdict::kPayload:
          m_stats.rtpGaps = m_rtp.gaps();
          if (size == 0) continue;
          unit.assign(payload, payload + size);
          counted(size);
          return Take::kUnit;
        case RtpDepacketizer::Verdict::kLate:
          ++m_stats.rtpLate;
          break;
        case RtpDepacketizer::Verdict::kMalformed:
          ++m_stats.malformed;
          break;
      }
    }
  }

 private:
  // One datagram into m_buffer, noting how many the system has dropped for
  // a full socket buffer before it (SO_RXQ_OVFL).
  ssize_t receiveDatagram() {
    iovec io{m_buffer.data(), m_buffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        m_stats.systemDrops = dropped;
      }
    }
    return n;
  }

  bool bindTo(const addrinfo* ai, std::string& error) {
    const std::string target = addressText(ai->ai_addr);
    m_fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (m_fd < 0) {
      error = "cannot open a socket for " + m_url.text + ": " + errnoText(errno);
      return false;
    }
    const bool multicast = isMulticast(ai->ai_addr);
    int one = 1;
    // Receivers of one group share its port; a unicast port stays ours alone.
    if (multicast) setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for bursts while the caller decodes or draws.
    int bytes = 4 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Tells our own drops apart from the network's.
    setsockopt(m_fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    if (::bind(m_fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      error = "cannot receive on " + target + " (" + m_url.text + "): " + errnoText(errno);
      return false;
    }
    if (multicast && !join(ai, error)) return false;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    m_where = addressText(reinterpret_cast<sockaddr*>(&bound));
    return true;
  }

  bool join(const addrinfo* ai, std::string& error) {
    int r = 0;
    if (ai->ai_family == AF_INET) {
      ip_mreq req{};
      req.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      req.imr_interface.s_addr = htonl(INADDR_ANY);
      r = setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
    } else {
      ipv6_mreq req{};
      req.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      r = setsockopt(m_fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req);
    }
    if (r != 0) {
      error = "cannot join the group of " + m_url.text + ": " + errnoText(errno);
      return false;
    }
    return true;
  }

  int m_fd = -1;
  std::string m_where;
  std::vector<unsigned char> m_buffer;
  RtpDepacketizer m_rtp;
};

// srt and rtsp: libavformat reads on a thread of the source's own, which
// connects, reads until the connection ends and, when asked to, connects
// again. Units reach the caller through m_queue; m_eventFd is readable
// while the queue holds any.
class ThreadedSource : public LiveSource {
 public:
  ThreadedSource(LiveUrl url, bool reconnect)
      : LiveSource(std::move(url)), m_reconnect(reconnect) {}
  ~ThreadedSource() override { stopThread(); }

  bool open(std::string& error) override {
    // A name that does not resolve is told here, not as a library's error.
    if (!m_url.host.empty()) {
      addrinfo* list = nullptr;
      if (!resolve(m_url, SOCK_STREAM, false, list, error)) return false;
      freeaddrinfo(list);
    }
    m_eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_eventFd < 0) {
      error = "cannot make an eventfd: " + errnoText(errno);
      return false;
    }
    markOpened();
    m_thread = std::thread([this] { readLoop(); });
    return true;
  }

  std::string where() const override { return {}; }
  int readyFd() const override { return m_eventFd; }

  Take take(std::vector<unsigned char>& unit) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) return Take::kNone;
    unit.swap(m_queue.front());
    m_queue.pop_front();
    if (m_queue.empty()) {
      std::uint64_t count = 0;
      ssize_t n = ::read(m_eventFd, &count, sizeof count);
      (void)n;  // empty already: nothing to clear
    }
    counted(unit.size());
    return Take::kUnit;
  }

  std::string failure() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
  }
  std::string lastLoss() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastLoss;
  }
  LiveStats stats() const override {
    LiveStats s = m_stats;
    std::lock_guard<std::mutex> lock(m_mutex);
    s.connects = m_connects;
    s.overflow = m_overflow;
    return s;
  }

 protected:
  // Both run on the reader thread. connect() blocks until connected (or
  // stopped); readSome() delivers units through deliver() and returns
  // false with `why` when the connection has ended.
  virtual bool connect(std::string& error) = 0;
  virtual bool readSome(std::string& why) = 0;
  virtual void disconnect() = 0;

  void deliver(const unsigned char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.size() >= kMaxQueuedUnits) {
      ++m_overflow;
      return;
    }
    m_queue.emplace_back(data, data + size);
    std::uint64_t one = 1;
    ssize_t n = ::write(m_eventFd, &one, sizeof one);
    (void)n;  // the counter cannot overflow at this rate
  }

  bool stopping() const { return m_stop.load(std::memory_order_relaxed); }
  // For libavformat: ends a blocking call once the source is stopping.
  static int interrupted(void* self) {
    return static_cast<ThreadedSource*>(self)->stopping() ? 1 : 0;
  }
  AVIOInterruptCB interruptCallback() {
    return AVIOInterruptCB{&ThreadedSource::interrupted, this};
  }

  // Subclasses call it first in their destructor, while their members live.
  void stopThread() {
    m_stop = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_eventFd >= 0) {
      ::close(m_eventFd);
      m_eventFd = -1;
    }
  }

 private:
  void readLoop() {
    bool everConnected = false;
    while (!stopping()) {
      std::string why;
      if (!connect(why)) {
        if (stopping()) break;
        if (!everConnected || !m_reconnect) {
          setEnd(everConnected ? "" : why, why);
          break;
        }
        setEnd("", why);
        pause();
        continue;
      }
      everConnected = true;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_connects;
        m_lastLoss.clear();
      }
      while (!stopping() && readSome(why)) {
      }
      disconnect();
      if (stopping()) break;
      setEnd("", why);
      if (!m_reconnect) break;
      pause();
    }
  }

  void setEnd(const std::string& failure, const std::string& loss) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!failure.empty()) m_failure = failure;
    m_lastLoss = loss.empty() ? "the connection ended" : loss;
  }

  void pause() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(kReconnectPauseMs),
                    [this] { return stopping(); });
  }

  const bool m_reconnect;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  int m_eventFd = -1;

  mutable std::mutex m_mutex;  // guards the fields below
  std::condition_variable m_wake;
  std::deque<std::vector<unsigned char>> m_queue;
  std::string m_failure;
  std::string m_lastLoss;
  std::uint32_t m_connects = 0;
  std::uint64_t m_overflow = 0;
};

// srt: libavformat's SRT protocol (caller, listener, rendezvous as its
// "mode" option says); each message it reads is one unit.
class SrtSource : public ThreadedSource {
 public:
  SrtSource(LiveUrl url, bool reconnect) : ThreadedSource(std::move(url), reconnect) {}
  ~SrtSource() override { stopThread(); }

 protected:
  bool connect(std::string& error) override {
    AVIOInterruptCB cb = interruptCallback();
    int r = avio_open2(&m_io, m_url.text.c_str(), AVIO_FLAG_READ, &cb, nullptr);
    if (r < 0) {
      error = "cannot open " + m_url.text + ": " + avText(r);
      return false;
    }
    return true;
  }

  bool readSome(std::string& why) override {
    int n = avio_read_partial(m_io, m_buffer, sizeof m_buffer);
    if (n > 0) {
      deliver(m_buffer, static_cast<std::size_t>(n));
      return true;
    }
    why = n == 0 || n == AVERROR_EOF ? std::string("the sender closed the connection")
                                     : "the connection was lost: " + avText(n);
    return false;
  }

  void disconnect() override { avio_closep(&m_io); }

 private:
  AVIOContext* m_io = nullptr;
  unsigned char m_buffer[2048];
};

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
  bool connect(std::string& error) override {
    m_in = avformat_alloc_context();
    if (m_in == nullptr) {
      error = "out of memory";
      return false;
    }
    m_in->interrupt_callback = interruptCallback();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    int r = avformat_open_input(&m_in, m_url.text.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
      error = "cannot play " + m_url.text + ": " + avText(r);
      return false;  // avformat_open_input freed the context
    }
    m_in->max_analyze_duration = AV_TIME_BASE;
    r = avformat_find_stream_info(m_in, nullptr);
    if (r < 0) {
      error = "cannot read the streams of " + m_url.text + ": " + avText(r);
      disconnect();
      return false;
    }
    if (!startMuxer(error)) {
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

bool looksLikeUrl(const std::string& text) {
  std::size_t colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool parseLiveUrl(const std::string& text, LiveUrl& url, std::string& error) {
  url = LiveUrl{};
  url.text = text;
  std::size_t sep = text.find("://");
  if (!looksLikeUrl(text)) {
    error = "malformed URL '" + text + "': expected SCHEME://HOST:PORT";
    return false;
  }
  std::string scheme = text.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "udp") {
    url.scheme = LiveScheme::kUdp;
  } else if (scheme == "rtp") {
    url.scheme = LiveScheme::kRtp;
  } else if (scheme == "srt") {
    url.scheme = LiveScheme::kSrt;
  } else if (scheme == "rtsp") {
    url.scheme = LiveScheme::kRtsp;
  } else {
    error = "unknown scheme '" + scheme + "' in '" + text + "' (udp, rtp, srt or rtsp)";
    return false;
  }
  auto malformed = [&](const std::string& why) {
    error = "malformed URL '" + text + "': " + why;
    return false;
  };
  std::string rest = text.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  std::size_t q = tail.find('?');
  if (q != std::string::npos) url.query = tail.substr(q + 1);
  std::string path = tail.substr(0, q);
  if (url.scheme != LiveScheme::kRtsp && !path.empty() && path != "/") {
    return malformed("a " + scheme + " URL has no path");
  }
  // User information: rtsp's credentials, or udp's "@" before a group.
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);

  std::string portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return malformed("unclosed '[' in the host");
    url.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return malformed("unexpected text after the host");
      portText = after.substr(1);
      hasPort = true;
    }
    for (char c : url.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return malformed("bad IPv6 address '" + url.host + "'");
      }
    }
  } else {
    std::size_t colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
    if (!hostCharsValid(url.host)) return malformed("bad host '" + url.host + "'");
  }

  if (url.scheme == LiveScheme::kSrt) {
    url.listener = ("&" + url.query + "&").find("&mode=listener&") != std::string::npos;
  }
  const bool anyHostAllowed = url.scheme == LiveScheme::kUdp || url.scheme == LiveScheme::kRtp ||
                              (url.scheme == LiveScheme::kSrt && url.listener);
  if (url.host.empty() && !anyHostAllowed) return malformed("no host");

  if (!hasPort) {
    if (url.scheme != LiveScheme::kRtsp) return malformed("no port");
    url.port = 554;
    return true;
  }
  if (portText.empty()) return malformed("no port");
  if (portText.size() > 9 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return malformed("bad port '" + portText + "'");
  }
  unsigned long port = std::stoul(portText);
  // Port 0 lets the system choose where we receive; nobody can connect to it.
  const unsigned long low =
      url.scheme == LiveScheme::kUdp || url.scheme == LiveScheme::kRtp ? 0 : 1;
  if (port < low || port > 65535) {
    error =
        "port " + portText + " out of range in '" + text + "' (" + std::to_string(low) + "-65535)";
    return false;
  }
  url.port = static_cast<std::uint32_t>(port);
  return true;
}

RtpDepacketizer::Verdict RtpDepacketizer::accept(const unsigned char* p, std::size_t length,
                                                 const unsigned char*& payload, std::size_t& size) {
  if (length < 12 || (p[0] >> 6) != 2) return Verdict::kMalformed;
  std::size_t begin = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
  if ((p[0] & 0x10) != 0) {
    if (begin + 4 > length) return Verdict::kMalformed;
    begin += 4 + 4 * ((static_cast<std::size_t>(p[begin + 2]) << 8) | p[begin + 3]);
  }
  std::size_t end = length;
  if ((p[0] & 0x20) != 0) {
    std::size_t padding = p[length - 1];
    if (padding == 0 || padding > length) return Verdict::kMalformed;
    end -= padding;
  }
  if (begin > end) return Verdict::kMalformed;

  const auto seq = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  const std::uint32_t ssrc = (static_cast<std::uint32_t>(p[8]) << 24) |
                             (static_cast<std::uint32_t>(p[9]) << 16) |
                             (static_cast<std::uint32_t>(p[10]) << 8) | p[11];
  const auto ahead = static_cast<std::uint16_t>(seq - m_expected);
  if (m_started && ssrc == m_ssrc) {
    if (ahead < kMaxDropout) {
      m_gaps += ahead;
    } else if (ahead >= 0x10000 - kMaxMisorder) {
      return Verdict::kLate;  // just behind the expected number: late or repeated
    }
    // Any other jump is a sender that started again: no loss to count.
  }
  m_started = true;
  m_ssrc = ssrc;
  m_expected = static_cast<std::uint16_t>(seq + 1);
  payload = p + begin;
  size = end - begin;
  return Verdict::kPayload;
}

std::unique_ptr<LiveSource> LiveSource::create(const LiveUrl& url, bool reconnect) {
  switch (url.scheme) {
    case LiveScheme::kUdp:
    case LiveScheme::kRtp:
      return std::make_unique<DatagramSource>(url);
    case LiveScheme::kSrt:
      return std::make_unique<SrtSource>(url, reconnect);
    case LiveScheme::kRtsp:
      return std::make_unique<RtspSource>(url, reconnect);
  }
  return nullptr;
}

LiveSource::Take LiveSource::receive(std::vector<unsigned char>& unit, int timeoutMs) {
  Take t = take(unit);
  if (t == Take::kUnit || timeoutMs <= 0) return t;
  waitForAny({this}, timeoutMs);
  return take(unit);
}

double LiveSource::secondsSilent(Clock::time_point now) const {
  return std::chrono::duration<double>(now - m_lastData).count();
}

void LiveSource::counted(std::size_t bytes) {
  m_stats.bytes += bytes;
  ++m_stats.units;
  m_lastData = Clock::now();
}

void waitForAny(const std::vector<LiveSource*>& sources, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(sources.size());
  for (LiveSource* s : sources) fds.push_back(pollfd{s->readyFd(), POLLIN, 0});
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  (void)r;  // an interrupted wait is a short one
}

double BitRate::sample(std::uint64_t bytes, LiveSource::Clock::time_point now) {
  if (!m_started) {
    m_started = true;
    m_bytes = bytes;
    m_at = now;
    return m_rate;
  }
  double seconds = std::chrono::duration<double>(now - m_at).count();
  if (seconds >= 1.0) {
    m_rate = static_cast<double>(bytes - m_bytes) * 8.0 / seconds;
    m_bytes = bytes;
    m_at = now;
  }
  return m_rate;
}

}  // namespace qvplay
