// Sound against picture through a real sound server: the plug-in and the
// reference library play a clip with a white flash and a tone burst at the
// same timestamp each second into an X window of this program (DISPLAY),
// sound on, while `parec` records the sound server's sink monitor. The play
// starts once the recording runs: until then the sink serves no one.
//
//   bench_av_sync file|stream --clip CLIP --sink NAME [--sink-latency-ms L]
//                 [--cold-sink]
//     file    file play of CLIP (the start as qvplay makes it: once the
//             plug-in has taken the frame callback and sound on, play goes
//             back to the first frame)
//     stream  stream play of the TS CLIP, pushed at camera pace: each video
//             frame's bytes (with what lies between them) in 1316-byte
//             buffers at that frame's time
//   --cold-sink: the play starts 0.3 s after parec, whether it records or
//             not: a sink asleep in its idle block meets the player's start
//             (by how much depends on where in its block it is).
//   Flash shown: the decoded-video callback of the first bright frame after
//   a dark one (the library draws the window just before it), steady clock.
//   Tone heard: the first loud sample after 200 ms of silence in the
//   recording. A recorded sample is placed on the steady clock by when its
//   bytes arrived: sample k was rendered at c + k / rate, c the least
//   (read time - frames read so far / rate) over all reads; the null sink
//   hands its monitor each block as it starts playing it, up to its latency
//   L ahead of its play time, which is added.
//   offset = tone heard - flash shown, per second of the clip.
//   Output: RESULT av_sync mode= pairs= flashes= tones= p50_ms= worst_ms=
//           mean_ms= picture_p50_ms= frames=
//   picture_p50_ms (stream): flash callback minus the push of that frame's
//   own first byte, the picture's latency as row 9 measures it (with sound
//   on, what the live delay holds it for sound).
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr std::uint32_t kFileResult = 14316;
constexpr std::uint32_t kStreamTaken = 14607;
constexpr std::uint32_t kPauseCode = 2;
constexpr std::uint32_t kNormalCode = 12;
constexpr std::size_t kBuffer = 1316;
constexpr double kFrameSeconds = 0.04;  // the clip's 25 fps
const Clock::time_point kEpoch = Clock::now();

double secondsOf(Clock::time_point t) { return std::chrono::duration<double>(t - kEpoch).count(); }

// Bright frames that follow dark ones, by the callback's time.
struct Flashes {
  std::mutex mu;
  std::vector<double> at;  // seconds since kEpoch
  bool bright = false;
  std::atomic<std::uint64_t> frames{0};
  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    at.clear();
    bright = false;
    frames = 0;
  }
};

void QV_STDCALL onFrame(std::uint32_t, const tagDecodeVideoFrame* frame, QvUserValue user,
                        std::uint32_t) {
  const double now = secondsOf(Clock::now());
  auto* flashes = reinterpret_cast<Flashes*>(user);
  ++flashes->frames;
  if (frame == nullptr || frame->word[0] == 0) return;
  const auto* luma = reinterpret_cast<const std::uint8_t*>(frame->word[0]);
  const int width = static_cast<int>(frame->word[2]);
  const int height = static_cast<int>(frame->word[4]);
  long sum = 0;
  int n = 0;
  for (int y = height / 16; y < height; y += height / 8) {
    for (int x = width / 16; x < width; x += width / 8, ++n) sum += luma[y * width + x];
  }
  const bool bright = n > 0 && sum / n > 128;
  std::lock_guard<std::mutex> lock(flashes->mu);
  if (bright && !flashes->bright) flashes->at.push_back(now);
  flashes->bright = bright;
}

// `parec` of the sink's monitor, read on a thread of its own.
class Recording {
 public:
  explicit Recording(const std::string& sink) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string device = sink + ".monitor";
    const char* argv[] = {"parec",        "-d",           device.c_str(),     "--format=s16le",
                          "--rate=48000", "--channels=2", "--latency-msec=5", nullptr};
    const int r =
        posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (r != 0) {
      close(fds[0]);
      throw std::runtime_error("parec does not start");
    }
    fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Recording() { Stop(); }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    reader_.join();
    waitpid(pid_, nullptr, 0);
    close(fd_);
    pid_ = -1;
  }

  // Until the recording has run at the sink's pace for `steady` seconds
  // (at most `most`). A null sink that no client asked for a short latency
  // sleeps in blocks of two seconds and takes a new client's request only
  // when its block ends: until then neither this recorder nor a player is
  // served. Played before that, the clip would meet a sink that is not yet
  // a sound server at work. False when the recording did not start.
  bool WaitUntilRecording(double steady, double most) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(most));
    while (Clock::now() < deadline) {
      const double first = first_read_.load();
      if (first >= 0 && secondsOf(Clock::now()) - first >= steady) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Onsets of tone bursts, in seconds since kEpoch, `latency` added.
  std::vector<double> Onsets(double latency) const {
    std::vector<double> onsets;
    std::size_t quiet = 0;
    const std::size_t frames = samples_.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
      const int level =
          std::max(std::abs(int(samples_[2 * i])), std::abs(int(samples_[2 * i + 1])));
      if (level > 2048) {
        if (quiet >= kRate / 5) onsets.push_back(start_ + double(i) / kRate + latency);
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    return onsets;
  }
  std::size_t frames() const { return samples_.size() / 2; }

 private:
  void Read() {
    std::vector<std::uint8_t> block(16384);
    std::size_t bytes = 0;
    std::uint8_t carry[4];
    std::size_t carried = 0;
    for (;;) {
      const ssize_t n = read(fd_, block.data(), block.size());
      if (n <= 0) break;
      const double now = secondsOf(Clock::now());
      if (first_read_.load() < 0) first_read_.store(now);
      bytes += static_cast<std::size_t>(n);
      for (ssize_t i = 0; i < n; ++i) {
        carry[carried++] = block[static_cast<std::size_t>(i)];
        if (carried == 4) {
          std::int16_t left, right;
          std::memcpy(&left, carry, 2);
          std::memcpy(&right, carry + 2, 2);
          samples_.push_back(left);
          samples_.push_back(right);
          carried = 0;
        }
      }
      start_ = std::min(start_, now - double(bytes / 4) / kRate);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<std::int16_t> samples_;
  double start_ = 1e18;                 // when the first recorded sample was rendered
  std::atomic<double> first_read_{-1};  // when the first bytes came
};

// The clip's video frames as byte ranges with their times, for camera pace.
struct Pacing {
  std::vector<std::uint8_t> data;
  std::vector<std::size_t> starts;  // byte offset of each video frame's PES
  std::vector<double> seconds;      // its time from the first
  std::vector<double> shown_at;     // its presentation time, on the same scale
};

Pacing loadPacing(const std::string& path) {
  Pacing p;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::uint8_t block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) {
    p.data.insert(p.data.end(), block, block + n);
  }
  std::fclose(f);
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
    throw std::runtime_error("cannot read " + path);
  }
  avformat_find_stream_info(format, nullptr);
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVPacket* packet = av_packet_alloc();
  struct Frame {
    std::size_t pos;
    double dts, pts;
    bool operator<(const Frame& o) const { return pos < o.pos; }
  };
  std::vector<Frame> frames;
  while (video >= 0 && av_read_frame(format, packet) == 0) {
    if (packet->stream_index == video && packet->pos >= 0 && packet->dts != AV_NOPTS_VALUE) {
      const double base = av_q2d(format->streams[video]->time_base);
      const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      frames.push_back(
          {static_cast<std::size_t>(packet->pos), double(packet->dts) * base, double(pts) * base});
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  if (frames.empty()) throw std::runtime_error("no video frames in " + path);
  std::sort(frames.begin(), frames.end());
  for (const Frame& f : frames) {
    p.starts.push_back(f.pos);
    p.seconds.push_back(f.dts - frames.front().dts);
    p.shown_at.push_back(f.pts - frames.front().dts);
  }
  p.starts.front() = 0;  // the tables before the first frame go with it
  return p;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * double(v.size())));
  return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

struct Window {
  Display* display = nullptr;
  ::Window id = 0;
  Window() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) throw std::runtime_error("no X display (DISPLAY)");
    id = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 360, 0, 0, 0);
    XMapWindow(display, id);
    XSync(display, False);
  }
  ~Window() {
    XDestroyWindow(display, id);
    XCloseDisplay(display);
  }
};

int run(const std::string& mode, const std::string& clip, const std::string& sink,
        double sinkLatency, bool coldSink) {
  Window window;
  qvtest::PluginModule module;
  module.setAllWaveAudio(100);
  Flashes flashes;
  Recording recording(sink);
  if (coldSink) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // parec connected
  } else if (!recording.WaitUntilRecording(0.3, 3.0)) {
    throw std::runtime_error("parec records nothing");
  }
  auto port = std::make_unique<qvtest::Port>(module, 5, "reference");
  port->as<CISetTempletFilterInfo>()->setTempletFilterInfo(
      qvtest::templet("reference", QV_BENCH_REFERENCE_DLL));
  port->render->setPlayWnd(static_cast<QvWindowHandle>(window.id), 0);
  auto* output = port->as<CIDecodeDataOutput>();
  const auto callbackAndSound = [&] {
    if (output->setOutputDecodeVideoData(&onFrame, reinterpret_cast<QvUserValue>(&flashes)) != 0) {
      throw std::runtime_error("the decoded-frame output cannot be set");
    }
    port->decoderInfo->setQuiet(0);  // as qvplay: its result is the library's
  };
  // Until no frame came for `quiet` seconds, at most `most` seconds.
  const auto waitForQuiet = [&flashes](double quiet, double most) {
    const auto tick = std::chrono::milliseconds(100);
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(most));
    std::uint64_t seen = 0;
    for (int still = 0; still * 0.1 < quiet && Clock::now() < deadline;) {
      std::this_thread::sleep_for(tick);
      const std::uint64_t now = flashes.frames;
      still = now == seen && now > 0 ? still + 1 : 0;
      seen = now;
    }
  };
  std::vector<double> firstByte;  // stream: push time of each video frame's first byte
  std::vector<double> flashPush;  // stream: push time of each flash frame's first byte
  double seconds = 0;
  if (mode == "file") {
    port->source->setLocalAddr(clip, 0);
    if (port->source->readDataPacket(0) != kFileResult) throw std::runtime_error("no file play");
    callbackAndSound();
    // Back to the first frame, as qvplay does.
    std::string position;
    if (port->media->setReadSpeed(kPauseCode) != 0) throw std::runtime_error("pause failed");
    port->media->getPlayPos(position);
    flashes.reset();
    if (port->media->jumpByTime("0") != 0) throw std::runtime_error("seek failed");
    port->media->setReadSpeed(kNormalCode);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, clip.c_str(), nullptr, nullptr) == 0) {
      avformat_find_stream_info(format, nullptr);
      seconds = double(format->duration) / AV_TIME_BASE;
      avformat_close_input(&format);
    }
    // To the end: 3 s without frames (the start may wait 2 s for the
    // sound device), at most 5 s beyond the clip's length.
    waitForQuiet(3.0, seconds + 5.0);
  } else {
    const Pacing pacing = loadPacing(clip);
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
    bool started = false;
    for (std::size_t k = 0; k < pacing.starts.size(); ++k) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(pacing.seconds[k])));
      const std::size_t end =
          k + 1 < pacing.starts.size() ? pacing.starts[k + 1] : pacing.data.size();
      firstByte.push_back(secondsOf(Clock::now()));
      for (std::size_t at = pacing.starts[k]; at < end; at += kBuffer) {
        const std::size_t length = std::min(kBuffer, end - at);
        std::int32_t out = 0;
        if (port->splitter->onceParse(
                CPacketData(&pacing.data[at], static_cast<std::uint32_t>(length)), &out, 0) !=
            kStreamTaken) {
          throw std::runtime_error("onceParse refused a packet");
        }
        if (!started) {
          started = true;
          callbackAndSound();
        }
      }
    }
    seconds = pacing.seconds.back();
    // The pictures held for sound (up to the live bound, beyond the wait for
    // a device that starts) are shown after the last push.
    waitForQuiet(1.5, 4.0);
    // Flash frames are the clip's frames 10, 35, ... in presentation order.
    const double first = *std::min_element(pacing.shown_at.begin(), pacing.shown_at.end());
    for (int n = 10;; n += 25) {
      const double at = first + n * kFrameSeconds;
      std::size_t k = 0;
      while (k < pacing.shown_at.size() && std::fabs(pacing.shown_at[k] - at) > kFrameSeconds / 2)
        ++k;
      if (k == pacing.shown_at.size()) break;
      flashPush.push_back(firstByte[k]);
    }
  }
  output->setOutputDecodeVideoData(nullptr, 0);
  port.reset();
  recording.Stop();

  std::vector<double> shown;
  {
    std::lock_guard<std::mutex> lock(flashes.mu);
    shown = flashes.at;
  }
  const std::vector<double> heard = recording.Onsets(sinkLatency);
  std::vector<double> offsets;
  for (const double f : shown) {
    double best = 1e9;
    for (const double h : heard) {
      if (std::fabs(h - f) < std::fabs(best)) best = h - f;
    }
    if (std::fabs(best) < 0.3) offsets.push_back(best * 1000);
  }
  double worst = 0, mean = 0;
  for (const double o : offsets) {
    if (std::fabs(o) > std::fabs(worst)) worst = o;
    mean += o / double(offsets.size());
  }
  // The picture's latency of each flash frame (stream): its callback minus
  // the push of its own first byte.
  std::vector<double> picture;
  for (std::size_t i = 0; i < shown.size() && i < flashPush.size(); ++i) {
    picture.push_back((shown[i] - flashPush[i]) * 1000);
  }
  std::printf("clip %.1f s; %zu frames called back; %zu frames recorded\n", seconds,
              static_cast<std::size_t>(flashes.frames), recording.frames());
  for (std::size_t i = 0; i < offsets.size(); ++i)
    std::printf("offset %zu: %+.1f ms\n", i, offsets[i]);
  std::printf(
      "RESULT av_sync mode=%s pairs=%zu flashes=%zu tones=%zu p50_ms=%.1f worst_ms=%.1f "
      "mean_ms=%.1f picture_p50_ms=%.1f frames=%llu\n",
      mode.c_str(), offsets.size(), shown.size(), heard.size(), percentile(offsets, 0.5), worst,
      mean, picture.empty() ? -1.0 : percentile(picture, 0.5),
      static_cast<unsigned long long>(flashes.frames));
  return offsets.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, clip, sink;
  double latencyMs = 0;
  bool coldSink = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i == 1) {
      mode = a;
    } else if (a == "--clip" && i + 1 < argc) {
      clip = argv[++i];
    } else if (a == "--sink" && i + 1 < argc) {
      sink = argv[++i];
    } else if (a == "--sink-latency-ms" && i + 1 < argc) {
      latencyMs = std::atof(argv[++i]);
    } else if (a == "--cold-sink") {
      coldSink = true;
    } else {
      std::fprintf(stderr, "bench_av_sync: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if ((mode != "file" && mode != "stream") || clip.empty() || sink.empty()) {
    std::fprintf(stderr,
                 "usage: bench_av_sync file|stream --clip CLIP --sink NAME [--sink-latency-ms L] "
                 "[--cold-sink]\n");
    return 2;
  }
  try {
    return run(mode, clip, sink, latencyMs / 1000, coldSink);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_av_sync: %s\n", e.what());
    return 1;
  }
}
