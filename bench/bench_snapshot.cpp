// Snapshot latency: one snatchOnce JPEG through the plug-in and the
// reference playback library, from the call until it returns with the file
// closed, against the same job done directly in this process: the very
// frame the port shows, taken from its decoded-frame output, converted to
// full-range levels with swscale, encoded with libavcodec's mjpeg encoder at
// the library's quality (qscale 2) and written to a file.
//
// The port plays the clip headless (no window) and is paused once frames
// flow, so that the frame shown, the frame copied and the frame the library
// encodes are one and the same for every repetition. Each side's figure is
// its fastest of nine interleaved repetitions: the machine was seen to slow
// down as a whole for seconds at a time, which says nothing of either side.
//
//   bench_snapshot --clip CLIP --work DIR [Google Benchmark flags]
// Output: Google Benchmark's table, then
//   RESULT snapshot plugin_ms=<fastest> peer_ms=<fastest> ratio=<plugin/peer>
//          plugin_bytes=<size> peer_bytes=<size>
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "qv_test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr std::uint32_t kPort = 7;
constexpr std::uint32_t kFileResult = 14316;  // readDataPacket's answer once play runs
constexpr std::uint32_t kPauseCode = 2;

// The latest frame of the port's decoded-frame output (host record: word 0
// the I420 picture, 1 its size, 2 the width, 4 the height).
struct FrameCopy {
  std::mutex mutex;
  std::vector<unsigned char> pixels;
  int width = 0;
  int height = 0;
  std::uint64_t frames = 0;
};

void QV_STDCALL onFrame(std::uint32_t, const tagDecodeVideoFrame* frame, QvUserValue user,
                        std::uint32_t) {
  auto* copy = reinterpret_cast<FrameCopy*>(user);
  const auto* data = reinterpret_cast<const unsigned char*>(frame->word[0]);
  std::lock_guard<std::mutex> lock(copy->mutex);
  copy->pixels.assign(data, data + frame->word[1]);
  copy->width = static_cast<int>(frame->word[2]);
  copy->height = static_cast<int>(frame->word[4]);
  ++copy->frames;
}

std::uint64_t frameCount(FrameCopy& copy) {
  std::lock_guard<std::mutex> lock(copy.mutex);
  return copy.frames;
}

long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool isJpeg(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char head[2] = {0, 0};
  const bool ok = std::fread(head, 1, 2, f) == 2 && head[0] == 0xFF && head[1] == 0xD8;
  std::fclose(f);
  return ok;
}

struct Fixture {
  CISnatchPicture* snatch = nullptr;
  FrameCopy* shown = nullptr;  // paused: holds the frame the port shows
  std::string work;            // directory of the pictures
};
Fixture g_fixture;

void BM_SnatchPlugin(benchmark::State& state) {
  const std::string path = g_fixture.work + "/plugin.jpg";
  for (auto _ : state) {
    if (g_fixture.snatch->snatchOnce(path, QV_PICTURE_JPEG) != 0) {
      state.SkipWithError("snatchOnce failed");
      break;
    }
  }
}

// Encodes the shown frame as a full-range JPEG and writes it; false on any
// failure. Everything a one-off picture needs is set up and freed here, as
// the plug-in's path has to.
bool encodePeer(const FrameCopy& frame, const std::string& path) {
  const int w = frame.width;
  const int h = frame.height;
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  SwsContext* sws = sws_alloc_context();
  bool ok =
      src != nullptr && dst != nullptr && packet != nullptr && ctx != nullptr && sws != nullptr;
  if (ok) {
    // The I420 copy as planes, limited range as decoded.
    auto* base = const_cast<unsigned char*>(frame.pixels.data());
    src->data[0] = base;
    src->data[1] = base + w * h;
    src->data[2] = base + w * h + (w / 2) * (h / 2);
    src->linesize[0] = w;
    src->linesize[1] = src->linesize[2] = w / 2;
    dst->format = AV_PIX_FMT_YUV420P;
    dst->width = w;
    dst->height = h;
    ok = av_frame_get_buffer(dst, 0) == 0;
  }
  if (ok) {
    av_opt_set_int(sws, "srcw", w, 0);
    av_opt_set_int(sws, "srch", h, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(sws, "dstw", w, 0);
    av_opt_set_int(sws, "dsth", h, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(sws, "src_range", 0, 0);
    av_opt_set_int(sws, "dst_range", 1, 0);
    ok = sws_init_context(sws, nullptr, nullptr) >= 0;
  }
  if (ok) {
    sws_scale(sws, src->data, src->linesize, 0, h, dst->data, dst->linesize);
    dst->color_range = AVCOL_RANGE_JPEG;
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->color_range = AVCOL_RANGE_JPEG;
    ctx->time_base = AVRational{1, 25};
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = FF_QP2LAMBDA * 2;
    ok = avcodec_open2(ctx, codec, nullptr) == 0 && avcodec_send_frame(ctx, dst) == 0 &&
         avcodec_receive_packet(ctx, packet) == 0;
  }
  if (ok) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ok = file != nullptr && std::fwrite(packet->data, 1, static_cast<std::size_t>(packet->size),
                                        file) == static_cast<std::size_t>(packet->size);
    if (file != nullptr) ok = std::fclose(file) == 0 && ok;
  }
  sws_freeContext(sws);
  avcodec_free_context(&ctx);
  av_packet_free(&packet);
  av_frame_free(&dst);
  av_frame_free(&src);
  return ok;
}

void BM_EncodePeer(benchmark::State& state) {
  const std::string path = g_fixture.work + "/peer.jpg";
  for (auto _ : state) {
    if (!encodePeer(*g_fixture.shown, path)) {
      state.SkipWithError("the mjpeg encode failed");
      break;
    }
  }
}

class Collector : public qvbench::BestRunCollector {
 public:
  std::map<std::string, double> ms;

 protected:
  void take(const Run& r) override {
    ms[r.run_name.function_name] = r.GetAdjustedRealTime();  // the unit is set to ms
  }
};

// Plays `clip` on a port of the reference library until frames flow, then
// pauses it and waits until the frame shown stays put.
void startPaused(qvtest::Port& port, FrameCopy& shown, const std::string& clip) {
  port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(
      qvtest::templet("reference", "liborva_reference.so"));
  port.source->setLocalAddr(clip, 0);
  port.render->setPlayWnd(0, 0);
  if (port.source->readDataPacket(0) != kFileResult) throw std::runtime_error("play did not start");
  if (port.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(
          &onFrame, reinterpret_cast<QvUserValue>(&shown)) != 0) {
    throw std::runtime_error("the decoded-frame output cannot be set");
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (frameCount(shown) < 5) {
    if (Clock::now() > deadline) throw std::runtime_error("no frames within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port.as<CIMediaOperate>()->setReadSpeed(kPauseCode) != 0) {
    throw std::runtime_error("pause failed");
  }
  // Paused once no new frame arrived for 300 ms.
  std::uint64_t seen = frameCount(shown);
  for (int quiet = 0; quiet < 3;) {
    if (Clock::now() > deadline) throw std::runtime_error("frames keep coming after the pause");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = frameCount(shown);
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  std::lock_guard<std::mutex> lock(shown.mutex);
  const std::size_t need = static_cast<std::size_t>(shown.width) * shown.height * 3 / 2;
  if (shown.width <= 0 || shown.height <= 0 || shown.pixels.size() < need) {
    throw std::runtime_error("the frame record is not an I420 picture");
  }
}

// Removes --clip and --work (with their values) from argv.
std::string takeOption(int& argc, char** argv, const char* name) {
  std::string value;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) continue;
    value = argv[i + 1];
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  return value;
}

// The repetitions of all runs are interleaved at random, so that a busy
// moment of the machine does not fall on one figure alone; flags given on
// the command line come later and win.
}  // namespace

int main(int argc, char** argv) {
  setenv("QV_MODULE_PATH", QV_BENCH_MODULE, 0);
  setenv("QV_TEST_ROOT", QV_BENCH_TEST_ROOT, 0);
  const std::string clip = takeOption(argc, argv, "--clip");
  const std::string work = takeOption(argc, argv, "--work");
  if (clip.empty() || work.empty()) {
    std::fprintf(stderr, "usage: bench_snapshot --clip CLIP --work DIR [benchmark flags]\n");
    return 2;
  }
  ::mkdir(work.c_str(), 0755);
  std::vector<char*> args = qvbench::withInterleaving(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());

  int status = 0;
  try {
    qvtest::PluginModule module;
    FrameCopy shown;
    {
      qvtest::Port port(module, kPort, "reference");
      startPaused(port, shown, clip);
      const std::uint64_t pausedAt = frameCount(shown);
      g_fixture.snatch = port.as<CISnatchPicture>();
      g_fixture.shown = &shown;
      g_fixture.work = work;

      for (auto* fn : {&BM_SnatchPlugin, &BM_EncodePeer}) {
        qvbench::reportBest(benchmark::RegisterBenchmark(
                                fn == &BM_SnatchPlugin ? "snatch_plugin" : "encode_peer", fn)
                                ->UseRealTime()
                                ->Unit(benchmark::kMillisecond)
                                ->MinTime(0.1)
                                ->Repetitions(9),
                            qvbench::Best::Lowest);
      }
      Collector collector;
      benchmark::RunSpecifiedBenchmarks(&collector);
      benchmark::Shutdown();

      // The frame must still be the one copied: nothing was shown meanwhile.
      const bool still = frameCount(shown) == pausedAt;
      const std::string pluginFile = work + "/plugin.jpg";
      const std::string peerFile = work + "/peer.jpg";
      auto plugin = collector.ms.find("snatch_plugin");
      auto peer = collector.ms.find("encode_peer");
      if (collector.failed || plugin == collector.ms.end() || peer == collector.ms.end() ||
          !still || !isJpeg(pluginFile) || !isJpeg(peerFile)) {
        std::fprintf(stderr, "snapshot: no valid figures\n");
        status = 1;
      } else {
        std::printf(
            "RESULT snapshot plugin_ms=%.3f peer_ms=%.3f ratio=%.3f plugin_bytes=%ld "
            "peer_bytes=%ld size=%dx%d\n",
            plugin->second, peer->second, plugin->second / peer->second, fileSize(pluginFile),
            fileSize(peerFile), shown.width, shown.height);
      }
      port.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(nullptr, 0);
      g_fixture = Fixture();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "snapshot: %s\n", e.what());
    status = 1;
  }
  return status;
}
