// Live stream play through the plug-in and the reference playback library
// against a peer player's live pipeline fed the very same buffers
// (bench_live_peer.h; a build without GStreamer has no peer, and prints the
// plug-in's lines alone):
//
//   appsrc is-live=true do-timestamp=true format=bytes ! tsdemux ! h264parse
//     ! avdec_h264 max-threads=1 ! appsink sync=false
//
//   bench_live latency --clip LIVE.ts [--frames] [--burst N] [--jitter MS] [--sync]
//     Camera pace: each frame's TS packets (in buffers of at most 1316
//     bytes) are pushed back to back at the moment that frame is due, into
//     one stream port (no window, decoded-video callback set) and into the
//     pipeline, each side from its own thread on one shared schedule. A
//     frame's latency is the time of its decoded picture's callback minus
//     the time its first byte was pushed. Both sides decode with FFmpeg, so
//     a picture is known by a hash of its luma plane, taken from a decode of
//     the clip made here first: neither side's timestamps are trusted to
//     name it. The frames of the last second are pushed but not counted: a
//     camera keeps sending, and a demuxer that learns a PES's end only from
//     the next PES start holds a frame until the next one begins. A counted
//     frame not called back within 2 s of the last push counts as lost.
//     --burst N: the frames arrive N at a time, each group when its last
//     frame is due (a link that aggregates); --jitter MS: each frame up to
//     MS early or late against MS after its due time, kept in order (fixed
//     seed); --sync: the pipeline's sink paces its pictures (sync=true).
//     Output, the clip first:
//       RESULT live_clip frames= frame_ms= first_key= unsignalled=
//     first_key  the index of the clip's first key frame
//     unsignalled  frames whose PES carries no length and fills its last TS
//               packet (no stuffing): only the next PES start can tell a
//               demuxer they are complete, so they wait a frame interval
//     then one line per side:
//       RESULT live side=plugin|gstreamer frame_ms= frames= got= lost=
//              unknown= first_ms= first_key_ms= p50_ms= p99_ms= max_ms=
//              push_late_ms= interval_p5_ms= interval_p50_ms=
//              interval_p95_ms= intervals= under_10ms= under_quarter=
//     frame_ms  the clip's frame interval
//     frames    frames counted (all but the last second's); got: of those,
//               called back; lost = frames - got; unknown: pictures that
//               are no frame of the clip
//     first_ms  the first picture's callback minus the push of the
//               stream's first byte (the tables, then frame 0)
//     first_key_ms  the same callback minus the moment the buffer holding
//               the last byte of the clip's first key frame was pushed
//               (its push call had not yet begun)
//     p50_ms p99_ms max_ms  nearest-rank percentiles of the counted
//               frames' latencies; -1 when lost frames reach the rank
//     push_late_ms  how late the side's feeder pushed a frame at worst
//     interval_*  between the side's callbacks after the first second
//               (nearest rank); intervals: their count; under_10ms and
//               under_quarter: how many were shorter than 10 ms and than a
//               quarter of the frame interval
//     With --frames, each counted frame's latency first (-1: lost):
//       FRAME side= frame= key=0|1 bytes= latency_ms=
//
//   bench_live ingest --clip CLIP.ts [--packets N] [--repetitions R]
//     A burst of N 1316-byte packets (default 2000, which the library's
//     buffer holds) handed to onceParse of a fresh port that has started,
//     against gst_app_src_push_buffer of the same bytes into a fresh
//     pipeline that plays. onceParse copies what it is given, so the peer
//     does the same: each buffer is made from the bytes at its push
//     (gst_buffer_new_memdup), as a host must whose bytes are only lent to
//     the call. The push alone, of buffers made beforehand, is timed too.
//     R repetitions of each (default 15), alternating; the fastest of each
//     side is its figure.
//     Output: RESULT ingest packets= repetitions= plugin_ns= gst_ns= ratio=
//             gst_push_only_ns= ratio_push_only= plugin_median_ns=
//             gst_median_ns=
//     (without a peer: packets= repetitions= plugin_ns= plugin_median_ns=.)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_live_peer.h"
#include "qv_test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using qvbench::Arrivals;
using qvbench::Clock;
using qvbench::lumaHash;
constexpr std::size_t kTs = 188;
constexpr std::size_t kPacketsPerBuffer = 7;   // 1316 bytes, as a UDP camera sends
constexpr std::uint32_t kStreamTaken = 14607;  // onceParse's answer for a packet it took
constexpr auto kTail = std::chrono::seconds(2);

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::vector<std::uint8_t> data;
  std::uint8_t block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) {
    data.insert(data.end(), block, block + n);
  }
  std::fclose(f);
  if (data.empty() || data.size() % kTs != 0 || data[0] != 0x47) {
    throw std::runtime_error(path + " is not a transport stream of 188-byte packets");
  }
  return data;
}

// The clip as a camera sends it: the buffers of each frame, and each
// frame's picture hash.
struct Clip {
  std::vector<std::uint8_t> data;
  // Frame k: buffers [firstBuffer[k], firstBuffer[k + 1]).
  std::vector<std::size_t> firstBuffer;
  std::vector<std::pair<std::size_t, std::size_t>> buffers;  // offset, length
  std::vector<std::uint64_t> hashes;                         // in display order
  std::vector<bool> keys;                                    // per frame: a key frame
  std::size_t firstKey = 0;  // the first frame a decoder can start at
  // Frames whose PES has no length and fills its last packet: nothing but
  // the next PES start can tell a demuxer that such a frame is complete.
  std::size_t unsignalled = 0;
  double frameMs = 40;
  int width = 0;
  int height = 0;
};

// True when the TS packet's adaptation field holds stuffing bytes.
bool stuffed(const std::uint8_t* p) {
  if ((p[3] & 0x20) == 0) return false;
  const std::size_t length = p[4];
  if (length == 0) return true;  // the field itself is one byte of stuffing
  const std::uint8_t flags = p[5];
  std::size_t used = 1;
  if (flags & 0x10) used += 6;                                    // PCR
  if (flags & 0x08) used += 6;                                    // OPCR
  if (flags & 0x04) used += 1;                                    // splice countdown
  if ((flags & 0x02) && 5 + used < kTs) used += 1 + p[5 + used];  // private data
  if ((flags & 0x01) && 5 + used < kTs) used += 1 + p[5 + used];  // extension
  return length > used;
}

// Frames start where a PES starts on the video PID; what comes before the
// first one (the tables) goes with frame 0.
void splitFrames(Clip& clip) {
  const std::vector<std::uint8_t>& d = clip.data;
  int videoPid = -1;
  std::vector<std::size_t> starts;  // TS packet index of each frame's first byte
  for (std::size_t at = 0; at + kTs <= d.size(); at += kTs) {
    const std::uint8_t* p = &d[at];
    if (p[0] != 0x47 || (p[1] & 0x40) == 0) continue;  // no payload unit start
    const int pid = ((p[1] & 0x1f) << 8) | p[2];
    std::size_t payload = 4;
    if (p[3] & 0x20) payload += 1 + p[4];
    if ((p[3] & 0x10) == 0 || payload + 4 > kTs) continue;
    const bool videoPes = p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1 &&
                          (p[payload + 3] & 0xf0) == 0xe0;
    if (videoPid < 0 && videoPes) videoPid = pid;
    if (pid == videoPid && videoPes) starts.push_back(at / kTs);
  }
  if (starts.empty()) throw std::runtime_error("no video PES in the clip");
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size() / kTs;
    const std::uint8_t* first = &d[starts[k] * kTs];
    const std::uint8_t* pes = first + 4 + ((first[3] & 0x20) ? 1 + first[4] : 0);
    std::size_t last = end;
    for (std::size_t i = starts[k]; i < end; ++i) {
      if ((((d[i * kTs + 1] & 0x1f) << 8) | d[i * kTs + 2]) == videoPid) last = i;
    }
    const bool withLength = pes[4] != 0 || pes[5] != 0;
    if (!withLength && !stuffed(&d[last * kTs])) ++clip.unsignalled;
  }
  starts[0] = 0;
  starts.push_back(d.size() / kTs);
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    clip.firstBuffer.push_back(clip.buffers.size());
    for (std::size_t packet = starts[k]; packet < starts[k + 1]; packet += kPacketsPerBuffer) {
      const std::size_t n = std::min(kPacketsPerBuffer, starts[k + 1] - packet);
      clip.buffers.emplace_back(packet * kTs, n * kTs);
    }
  }
  clip.firstBuffer.push_back(clip.buffers.size());
}

// Decodes the clip with libavcodec, one thread, and hashes every picture.
void hashPictures(const std::string& path, Clip& clip) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
    throw std::runtime_error("libavformat cannot open " + path);
  }
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::string error;
  const AVCodec* decoder = nullptr;
  int stream = -1;
  if (avformat_find_stream_info(format, nullptr) < 0 ||
      (stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0)) < 0) {
    error = "no video stream in " + path;
  } else {
    codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, format->streams[stream]->codecpar);
    codec->thread_count = 1;
    const AVRational rate = format->streams[stream]->avg_frame_rate;
    if (rate.num > 0 && rate.den > 0) clip.frameMs = 1000.0 * rate.den / rate.num;
    if (avcodec_open2(codec, decoder, nullptr) != 0) error = "the decoder does not open";
  }
  const auto drain = [&] {
    while (avcodec_receive_frame(codec, frame) == 0) {
      clip.width = frame->width;
      clip.height = frame->height;
      clip.hashes.push_back(
          lumaHash(frame->data[0], frame->linesize[0], frame->width, frame->height));
    }
  };
  std::size_t packets = 0;
  bool keySeen = false;
  while (error.empty() && av_read_frame(format, packet) == 0) {
    if (packet->stream_index == stream) {
      clip.keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
      if (!keySeen && clip.keys.back()) {
        keySeen = true;
        clip.firstKey = packets;
      }
      ++packets;
      if (avcodec_send_packet(codec, packet) == 0) drain();
    }
    av_packet_unref(packet);
  }
  if (error.empty() && !keySeen) error = "no key frame in " + path;
  if (error.empty()) {
    avcodec_send_packet(codec, nullptr);
    drain();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  if (!error.empty()) throw std::runtime_error(error);
}

Clip loadClip(const std::string& path) {
  Clip clip;
  clip.data = readFile(path);
  splitFrames(clip);
  hashPictures(path, clip);
  const std::size_t frames = clip.firstBuffer.size() - 1;
  if (clip.hashes.size() != frames || clip.keys.size() != frames) {
    throw std::runtime_error("the clip has " + std::to_string(frames) + " video PES but " +
                             std::to_string(clip.hashes.size()) +
                             " pictures: it must have no B-frames");
  }
  return clip;
}

// How the link delivers the frames: `burst` at a time, or each with up to
// `jitterMs` of jitter around jitterMs after its due time.
struct Arrival {
  std::size_t burst = 1;
  int jitterMs = 0;
};

// When each frame's buffers are pushed, as offsets from the start (ms).
std::vector<double> schedule(const Clip& clip, const Arrival& arrival) {
  const std::size_t frames = clip.firstBuffer.size() - 1;
  std::vector<double> at(frames);
  std::uint32_t random = 26;  // a fixed sequence: both sides and every run alike
  double last = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t group = k / arrival.burst * arrival.burst + arrival.burst - 1;
    double ms = clip.frameMs * static_cast<double>(std::min(group, frames - 1));
    if (arrival.jitterMs > 0) {
      random = random * 1664525u + 1013904223u;
      const double u = static_cast<double>(random >> 8) / static_cast<double>(1u << 24);
      ms += arrival.jitterMs * (2.0 * u);  // 0 .. 2 * jitter after the due time
    }
    last = std::max(last, ms);  // a link keeps the order
    at[k] = last;
  }
  return at;
}

// When each frame's bytes went in: `first` just before the push of its
// first buffer, `last` just before the push of the buffer with its last
// byte (the same moment for a one-buffer frame).
struct Pushes {
  std::vector<Clock::time_point> first;
  std::vector<Clock::time_point> last;
};

// Pushes every buffer of the clip at its frame's time in `atMs` (after
// `start`), all of a frame's buffers back to back. Returns false when a
// push failed.
template <class Push>
bool feedOnSchedule(const Clip& clip, const std::vector<double>& atMs, Clock::time_point start,
                    Pushes& pushed, Push&& push) {
  const std::size_t frames = clip.firstBuffer.size() - 1;
  pushed.first.assign(frames, Clock::time_point());
  pushed.last.assign(frames, Clock::time_point());
  for (std::size_t k = 0; k < frames; ++k) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double, std::milli>(atMs[k])));
    for (std::size_t b = clip.firstBuffer[k]; b < clip.firstBuffer[k + 1]; ++b) {
      const Clock::time_point now = Clock::now();
      if (b == clip.firstBuffer[k]) pushed.first[k] = now;
      pushed.last[k] = now;
      if (!push(&clip.data[clip.buffers[b].first], clip.buffers[b].second)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- plug-in side

// The host's decoded-video callback: words 0, 2 and 4 are the I420
// picture, its width and its height.
void QV_STDCALL onPluginFrame(std::uint32_t, const tagDecodeVideoFrame* frame, QvUserValue user,
                              std::uint32_t) {
  const Clock::time_point now = Clock::now();
  if (frame == nullptr || frame->word[0] == 0) return;
  const int width = static_cast<int>(frame->word[2]);
  const int height = static_cast<int>(frame->word[4]);
  reinterpret_cast<Arrivals*>(user)->add(
      lumaHash(reinterpret_cast<const std::uint8_t*>(frame->word[0]), width, width, height), now);
}

// A stream port of the reference library, as a host configures one.
std::unique_ptr<qvtest::Port> referencePort(qvtest::PluginModule& module, std::uint32_t number) {
  auto port = std::make_unique<qvtest::Port>(module, number, "reference");
  port->as<CISetTempletFilterInfo>()->setTempletFilterInfo(
      qvtest::templet("reference", QV_BENCH_REFERENCE_DLL));
  return port;
}

bool onceParse(qvtest::Port& port, const std::uint8_t* data, std::size_t length) {
  std::int32_t out = 0;
  return port.splitter->onceParse(CPacketData(data, static_cast<std::uint32_t>(length)), &out, 0) ==
         kStreamTaken;
}

// ---------------------------------------------------------------- latency

struct LatencyFigures {
  std::size_t frames = 0;   // counted: all but the last second's
  std::size_t got = 0;      // of those, called back in time
  std::size_t unknown = 0;  // pictures that are no frame of the clip
  double firstMs = -1;      // first callback after the stream's first byte
  double firstKeyMs = -1;   // first callback after the first key frame's last byte
  double p50Ms = -1;
  double p99Ms = -1;
  double maxMs = -1;
  double lateMs = 0;              // the feeder's worst lateness against the schedule
  std::vector<double> latencyMs;  // of each counted frame; infinite: lost
  // Between callbacks after the first second.
  double intervalP5Ms = -1;
  double intervalP50Ms = -1;
  double intervalP95Ms = -1;
  std::size_t intervals = 0;
  std::size_t under10Ms = 0;
  std::size_t underQuarter = 0;
};

// Nearest rank; a lost frame counts as later than any.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(q * values.size()));
  const double v = values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
  return std::isinf(v) ? -1 : v;
}

LatencyFigures figures(const Clip& clip, const std::vector<double>& atMs, Clock::time_point start,
                       const Pushes& pushed, const Arrivals& arrivals) {
  std::multimap<std::uint64_t, std::size_t> byHash;
  for (std::size_t k = 0; k < clip.hashes.size(); ++k) byHash.emplace(clip.hashes[k], k);
  LatencyFigures f;
  const std::size_t tail = static_cast<std::size_t>(std::ceil(1000.0 / clip.frameMs));
  f.frames = clip.hashes.size() > tail ? clip.hashes.size() - tail : 0;
  std::vector<double> latency(f.frames, INFINITY);
  const auto seen = arrivals.all();
  if (!seen.empty()) {
    f.firstMs = msBetween(pushed.first[0], seen.front().second);
    f.firstKeyMs = msBetween(pushed.last[clip.firstKey], seen.front().second);
  }
  for (const auto& [hash, at] : seen) {
    auto range = byHash.equal_range(hash);
    if (range.first == range.second) {
      ++f.unknown;
      continue;
    }
    // The earliest frame of that picture not yet called back.
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second < f.frames && std::isinf(latency[it->second])) {
        latency[it->second] = msBetween(pushed.first[it->second], at);
        ++f.got;
        break;
      }
    }
  }
  for (std::size_t k = 0; k < pushed.first.size(); ++k) {
    const Clock::time_point planned =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double, std::milli>(atMs[k]));
    f.lateMs = std::max(f.lateMs, msBetween(planned, pushed.first[k]));
  }
  std::vector<Clock::time_point> times;
  for (const auto& entry : seen) times.push_back(entry.second);
  std::sort(times.begin(), times.end());
  std::vector<double> intervals;
  for (std::size_t i = tail + 1; i < times.size(); ++i) {
    const double ms = msBetween(times[i - 1], times[i]);
    intervals.push_back(ms);
    if (ms < 10.0) ++f.under10Ms;
    if (ms < clip.frameMs / 4) ++f.underQuarter;
  }
  f.intervals = intervals.size();
  f.intervalP5Ms = percentile(intervals, 0.05);
  f.intervalP50Ms = percentile(intervals, 0.50);
  f.intervalP95Ms = percentile(intervals, 0.95);
  f.latencyMs = latency;
  f.p50Ms = percentile(latency, 0.50);
  f.p99Ms = percentile(latency, 0.99);
  f.maxMs = percentile(latency, 1.0);
  return f;
}

// The RESULT line; with `perFrame` first a FRAME line for each counted frame.
void printLatency(const char* side, const Clip& clip, const LatencyFigures& f, bool perFrame) {
  for (std::size_t k = 0; perFrame && k < f.latencyMs.size(); ++k) {
    const std::size_t b = clip.firstBuffer[k];
    const std::size_t bytes = clip.buffers[clip.firstBuffer[k + 1] - 1].first +
                              clip.buffers[clip.firstBuffer[k + 1] - 1].second -
                              clip.buffers[b].first;
    std::printf("FRAME side=%s frame=%zu key=%d bytes=%zu latency_ms=%.1f\n", side, k,
                clip.keys[k] ? 1 : 0, bytes, std::isinf(f.latencyMs[k]) ? -1.0 : f.latencyMs[k]);
  }
  std::printf(
      "RESULT live side=%s frame_ms=%.1f frames=%zu got=%zu lost=%zu unknown=%zu first_ms=%.1f "
      "first_key_ms=%.1f p50_ms=%.1f p99_ms=%.1f max_ms=%.1f push_late_ms=%.1f "
      "interval_p5_ms=%.1f interval_p50_ms=%.1f interval_p95_ms=%.1f intervals=%zu "
      "under_10ms=%zu under_quarter=%zu\n",
      side, clip.frameMs, f.frames, f.got, f.frames - f.got, f.unknown, f.firstMs, f.firstKeyMs,
      f.p50Ms, f.p99Ms, f.maxMs, f.lateMs, f.intervalP5Ms, f.intervalP50Ms, f.intervalP95Ms,
      f.intervals, f.under10Ms, f.underQuarter);
}

int runLatency(const Clip& clip, bool perFrame, const Arrival& arrival, bool sync) {
  std::printf("clip: %zu frames, %.1f ms apart, %dx%d, %zu buffers\n", clip.hashes.size(),
              clip.frameMs, clip.width, clip.height, clip.buffers.size());
  std::printf("RESULT live_clip frames=%zu frame_ms=%.1f first_key=%zu unsignalled=%zu\n",
              clip.hashes.size(), clip.frameMs, clip.firstKey, clip.unsignalled);
  qvtest::PluginModule module;
  Arrivals pluginSeen;
  Arrivals peerSeen;
  std::unique_ptr<qvtest::Port> port = referencePort(module, 7);
  std::unique_ptr<qvbench::LivePeer> peer = qvbench::makeLivePeer(&peerSeen, sync);
  const std::vector<double> atMs = schedule(clip, arrival);

  // Both sides on one schedule, starting a little ahead.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
  Pushes pluginPushed;
  Pushes peerPushed;
  bool pluginOk = true;
  bool peerOk = true;
  std::thread pluginFeeder([&] {
    bool first = true;
    pluginOk =
        feedOnSchedule(clip, atMs, start, pluginPushed, [&](const std::uint8_t* d, std::size_t n) {
          const bool taken = onceParse(*port, d, n);
          if (first) {
            // The callback can be set once the first packet has started play.
            first = false;
            return taken && port->as<CIDecodeDataOutput>()->setOutputDecodeVideoData(
                                &onPluginFrame, reinterpret_cast<QvUserValue>(&pluginSeen)) == 0;
          }
          return taken;
        });
  });
  std::thread peerFeeder;
  if (peer != nullptr) {
    peerFeeder = std::thread([&] {
      peerOk =
          feedOnSchedule(clip, atMs, start, peerPushed,
                         [&](const std::uint8_t* d, std::size_t n) { return peer->push(d, n); });
    });
  }
  pluginFeeder.join();
  if (peerFeeder.joinable()) peerFeeder.join();
  std::this_thread::sleep_for(kTail);
  port->as<CIDecodeDataOutput>()->setOutputDecodeVideoData(nullptr, 0);
  const std::string peerError = peer != nullptr ? peer->error() : "";
  if (!pluginOk || !peerOk || !peerError.empty()) {
    std::fprintf(stderr, "live: a push failed (plug-in %s, %s %s%s%s)\n",
                 pluginOk ? "ok" : "refused", peer != nullptr ? qvbench::livePeerName() : "peer",
                 peerOk ? "ok" : "refused", peerError.empty() ? "" : ": ", peerError.c_str());
    return 1;
  }
  printLatency("plugin", clip, figures(clip, atMs, start, pluginPushed, pluginSeen), perFrame);
  if (peer != nullptr) {
    printLatency(qvbench::livePeerName(), clip, figures(clip, atMs, start, peerPushed, peerSeen),
                 perFrame);
  }
  port.reset();
  return 0;
}

// ---------------------------------------------------------------- ingest

double nsPerPacket(Clock::time_point from, Clock::time_point to, std::size_t packets) {
  return std::chrono::duration<double, std::nano>(to - from).count() / static_cast<double>(packets);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int runIngest(const std::vector<std::uint8_t>& data, std::size_t packets, int repetitions) {
  const std::size_t bytes = kPacketsPerBuffer * kTs;
  if (data.size() < (2 * packets + 1) * bytes) {
    std::fprintf(stderr, "ingest: the clip holds fewer than %zu packets\n", 2 * packets + 1);
    return 1;
  }
  const bool withPeer = qvbench::livePeerName() != nullptr;
  qvtest::PluginModule module;
  std::vector<double> plugin;
  std::vector<double> push;
  std::vector<double> makeAndPush;
  for (int rep = 0; rep < repetitions; ++rep) {
    // The order alternates, so that neither side always runs second.
    for (int side = 0; side < 2; ++side) {
      if ((side + rep) % 2 == 0) {
        std::unique_ptr<qvtest::Port> port =
            referencePort(module, 100 + static_cast<std::uint32_t>(rep));
        if (!onceParse(*port, data.data(), bytes)) {  // starts play
          std::fprintf(stderr, "ingest: the stream did not start\n");
          return 1;
        }
        bool ok = true;
        const Clock::time_point t0 = Clock::now();
        for (std::size_t i = 1; i <= packets; ++i) ok &= onceParse(*port, &data[i * bytes], bytes);
        const Clock::time_point t1 = Clock::now();
        if (!ok) {
          std::fprintf(stderr,
                       "ingest: the library refused part of the burst of %zu packets (a smaller "
                       "stream buffer needs a smaller --packets)\n",
                       packets);
          return 1;
        }
        plugin.push_back(nsPerPacket(t0, t1, packets));
      } else if (withPeer) {
        std::unique_ptr<qvbench::LivePeer> peer = qvbench::makeLivePeer(nullptr);
        if (!peer->push(data.data(), bytes)) {
          std::fprintf(stderr, "ingest: the pipeline refused the first buffer\n");
          return 1;
        }
        // The first burst made beforehand, the next made at each push.
        double pushOnly = 0;
        double copyAndPush = 0;
        if (!peer->timeBursts(&data[bytes], bytes, packets, pushOnly, copyAndPush)) {
          std::fprintf(stderr, "ingest: the pipeline refused a buffer\n");
          return 1;
        }
        push.push_back(pushOnly);
        makeAndPush.push_back(copyAndPush);
      }
    }
  }
  const double best = *std::min_element(plugin.begin(), plugin.end());
  if (!withPeer) {
    std::printf("RESULT ingest packets=%zu repetitions=%d plugin_ns=%.1f plugin_median_ns=%.1f\n",
                packets, repetitions, best, median(plugin));
    return 0;
  }
  const double bestGst = *std::min_element(makeAndPush.begin(), makeAndPush.end());
  const double bestPush = *std::min_element(push.begin(), push.end());
  std::printf(
      "RESULT ingest packets=%zu repetitions=%d plugin_ns=%.1f gst_ns=%.1f ratio=%.3f "
      "gst_push_only_ns=%.1f ratio_push_only=%.3f plugin_median_ns=%.1f gst_median_ns=%.1f\n",
      packets, repetitions, best, bestGst, best / bestGst, bestPush, best / bestPush,
      median(plugin), median(makeAndPush));
  return 0;
}

// --NAME VALUE from argv, or `fallback`.
std::string option(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// NAME=VALUE unless the environment has NAME already.
void setDefaultEnv(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  setDefaultEnv("QV_MODULE_PATH", QV_BENCH_MODULE);
  setDefaultEnv("QV_TEST_ROOT", QV_BENCH_TEST_ROOT);
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string clip = option(argc, argv, "--clip", "");
  bool perFrame = false;
  bool sync = false;
  for (int i = 2; i < argc; ++i) {
    perFrame |= std::strcmp(argv[i], "--frames") == 0;
    sync |= std::strcmp(argv[i], "--sync") == 0;
  }
  Arrival arrival;
  arrival.burst = static_cast<std::size_t>(std::atol(option(argc, argv, "--burst", "1").c_str()));
  arrival.jitterMs = std::atoi(option(argc, argv, "--jitter", "0").c_str());
  if ((mode != "latency" && mode != "ingest") || clip.empty()) {
    std::fprintf(stderr,
                 "usage: bench_live latency --clip LIVE.ts [--frames] [--burst N] [--jitter MS] "
                 "[--sync]\n"
                 "       bench_live ingest --clip CLIP.ts [--packets N] [--repetitions R]\n");
    return 2;
  }
  const long packets = std::atol(option(argc, argv, "--packets", "2000").c_str());
  const long repetitions = std::atol(option(argc, argv, "--repetitions", "15").c_str());
  if (packets <= 0 || repetitions <= 0 || arrival.burst == 0 || arrival.jitterMs < 0) {
    std::fprintf(stderr,
                 "bench_live: --packets, --repetitions and --burst take a positive count, "
                 "--jitter a number of ms\n");
    return 2;
  }
  qvbench::startLivePeers();
  int status = 1;
  try {
    status = mode == "latency" ? runLatency(loadClip(clip), perFrame, arrival, sync)
                               : runIngest(readFile(clip), static_cast<std::size_t>(packets),
                                           static_cast<int>(repetitions));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_live: %s\n", e.what());
  }
  qvbench::stopLivePeers();
  return status;
}
