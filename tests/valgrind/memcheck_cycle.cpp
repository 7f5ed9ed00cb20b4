// A host's whole cycle with the reference playback library, meant to run
// under valgrind's memcheck (scripts/test-reliability) and, without it, as a
// ctest of its own: create the ports, play a file and a stream, switch sound
// on, take single pictures and a series, record the stream, take decoded
// frames and packets, then delete everything and unload the module.
// Exit status 0 only when every step did what it should.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_support.h"
#include "reliability_support.h"

namespace {

// Drives two ports of one loaded module from main() through run(), counting the steps that go
// wrong instead of stopping at the first. The callbacks bump atomic counters, which run() polls
// with waitUntil or compares directly, so they may arrive on other threads. The ports live in an
// inner scope of run(), so they are released before the module is asked about them and closed. An
// exception ends the cycle early with status 1.
int g_failures = 0;

// The do/while makes the macro one statement, so it works unbraced under an if. It can be used
// only on the thread of run(), since g_failures is a plain int.
#define CYCLE_CHECK(cond)                                               \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "memcheck_cycle:%d: %s\n", __LINE__, #cond); \
      ++g_failures;                                                     \
    }                                                                   \
  } while (0)

std::atomic<int> g_frames{0};
std::atomic<int> g_streamFrames{0};
std::atomic<int> g_packets{0};
std::atomic<int> g_notes{0};

void QV_STDCALL onFrame(std::uint32_t port, const tagDecodeVideoFrame* frame, QvUserValue user,
                        std::uint32_t) {
  // Port and user value must match as a pair: a frame of port 1 arriving with 78 is counted
  // nowhere, and the wait for frames then times out as a failure.
  if (frame == nullptr || frame->word[10] != 1) return;
  if (port == 1 && user == 77) g_frames.fetch_add(1);
  if (port == 2 && user == 78) g_streamFrames.fetch_add(1);
}

void onPacket(std::uint32_t channel, const unsigned char* data, std::uint32_t length, std::uint32_t,
              std::int32_t, std::int32_t) {
  if (channel == 2 && data != nullptr && length > 0) g_packets.fetch_add(1);
}

void onRunInfo(std::uint32_t channel, std::uint32_t code, QvUserValue) {
  // The wait after startSnatchSeries looks for exactly one such note, so a second one arriving
  // before the poll would fail it.
  if (channel == 1 && code == 20) g_notes.fetch_add(1);
}

bool nonEmpty(const std::string& path) {
  std::error_code ignored;
  // On an error file_size returns the largest value, which is above 0, so a missing file is caught
  // by the error code alone. && reads the code after the call has set it.
  return std::filesystem::file_size(path, ignored) > 0 && !ignored;
}

void run(const std::string& dir) {
  qvrel::pinMediaLibraries();
  qvtest::PluginModule module;
  const std::vector<unsigned char> ts = qvrel::readFile(qvrel::mediaPath(qvrel::Media::kTs));
  {
    // Port 1: file play, sound, decoded frames, pictures.
    qvtest::Port file(module, 1, "reference");
    file.as<CISetTempletFilterInfo>()->setTempletFilterInfo(qvrel::referenceTemplet());
    file.source->setLocalAddr(qvrel::mediaPath(qvrel::Media::kMp4), 0);
    file.render->setPlayWnd(0, 0);
    CYCLE_CHECK(file.source->readDataPacket(0) == 14316);
    CYCLE_CHECK(module.setAllWaveAudio(40) == 0);
    CYCLE_CHECK(file.as<CISetDecoderInfo>()->setQuiet(0) == 0);
    CYCLE_CHECK(file.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(&onFrame, 77) == 0);
    // Three counted frames show that decoding is under way before snatchOnce asks for a picture.
    CYCLE_CHECK(qvrel::waitUntil([] { return g_frames.load() >= 3; }, std::chrono::seconds(60)));
    CYCLE_CHECK(file.as<CISnatchPicture>()->snatchOnce(dir + "/once/p.bmp", QV_PICTURE_BMP) == 0);
    CYCLE_CHECK(file.as<CISnatchPicture>()->snatchOnce(dir + "/once/p.jpg", QV_PICTURE_JPEG) == 0);
    CYCLE_CHECK(nonEmpty(dir + "/once/p.bmp") && nonEmpty(dir + "/once/p.jpg"));
    // Set before the series starts, so that its end cannot come before there is a callback to note
    // it.
    CYCLE_CHECK(file.as<CISetSplitterInfo>()->setSplitterRunInfoCB(&onRunInfo) == 0);
    CYCLE_CHECK(file.as<CISnatchPicture>()->startSnatchSeries(dir + "/series/s.jpg",
                                                              QV_PICTURE_JPEG, 50, 2) == 0);
    CYCLE_CHECK(qvrel::waitUntil([] { return g_notes.load() == 1; }, std::chrono::seconds(60)));
    file.as<CISnatchPicture>()->stopSnatchSeries();
    // The first picture keeps the given name and the second gets its number: s.jpg, then s_2.jpg.
    CYCLE_CHECK(nonEmpty(dir + "/series/s.jpg") && nonEmpty(dir + "/series/s_2.jpg"));
    std::string pos;
    CYCLE_CHECK(file.as<CIMediaOperate>()->getPlayPos(pos) == 0);
    CYCLE_CHECK(file.as<CIMediaOperate>()->jumpByTime("50") == 0);
    CYCLE_CHECK(file.as<CIMediaOperate>()->setReadSpeed(2) == 0);
    CYCLE_CHECK(file.as<CIMediaOperate>()->setReadSpeed(12) == 0);
    CYCLE_CHECK(file.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(nullptr, 0) == 0);

    // Port 2: the same clip as a stream, recorded and passed to the host.
    qvtest::Port stream(module, 2, "reference");
    stream.as<CISetTempletFilterInfo>()->setTempletFilterInfo(qvrel::referenceTemplet());
    stream.render->setPlayWnd(0, 0);
    // In place before the first chunk goes in, because the count of packets is later compared with
    // the count of chunks.
    CYCLE_CHECK(stream.as<CISourceMediaOutput>()->setOutputSourceMedia(&onPacket, 0, 5) == 0);
    std::string suffix;
    CYCLE_CHECK(stream.as<CILocalRecord>()->startLocalRecord(0, dir + "/rec", 0, 1, suffix) == 0);
    CYCLE_CHECK(suffix == ".reference");
    // Seven transport stream packets of 188 bytes, 1316 bytes in a call.
    const std::size_t chunk = 188 * 7;
    int fed = 0;
    // Stops when less than a whole chunk is left: 4000 bytes would give three chunks (3948 bytes)
    // and leave 52 unfed.
    for (std::size_t at = 0; at + chunk <= ts.size(); at += chunk, ++fed) {
      std::int32_t out = 1;
      CYCLE_CHECK(stream.splitter->onceParse(CPacketData(ts.data() + at, chunk), &out, 0) == 14607);
    }
    // Compared without waiting, so onPacket must have run once for each chunk by the time
    // onceParse returns.
    CYCLE_CHECK(g_packets.load() == fed);
    // Play a while, so that the cycle runs the decode and record threads too.
    CYCLE_CHECK(stream.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(&onFrame, 78) == 0);
    CYCLE_CHECK(
        qvrel::waitUntil([] { return g_streamFrames.load() >= 30; }, std::chrono::seconds(90)));
    std::uint32_t lost = 0, total = 0;
    CYCLE_CHECK(stream.as<CIGetSplitterInfo>()->getLostPacketRate(&lost, &total) == 0);
    // Counted in transport packets, not chunks: 100 chunks make 700.
    CYCLE_CHECK(total == static_cast<std::uint32_t>(fed) * 7);
    // The record is stopped before its file is looked at.
    stream.as<CILocalRecord>()->stopLocalRecord();
    CYCLE_CHECK(nonEmpty(dir + "/rec.reference"));
    CYCLE_CHECK(stream.as<CISourceMediaOutput>()->setOutputSourceMedia(nullptr, 0, 0) == 0);
    CYCLE_CHECK(stream.release() == 0);
    CYCLE_CHECK(file.release() == 0);
  }
  // Asked while the module is still loaded: a released port number must no longer give an
  // instance.
  CYCLE_CHECK(module.getMediaOperateInstance(1) == nullptr);
  CYCLE_CHECK(module.getMediaOperateInstance(2) == nullptr);
  CYCLE_CHECK(module.close());
}

}  // namespace

int main() {
  // The last argument 0 keeps a driver the caller has already chosen. It is set before run() loads
  // anything, so that sound can be switched on without an audio device.
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  qvrel::TempDir dir("qvmemcheck");
  try {
    run(dir.path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memcheck_cycle: %s\n", e.what());
    return 1;
  }
  std::printf("memcheck_cycle: %d frames, %d packets out, %d failures\n", g_frames.load(),
              g_packets.load(), g_failures);
  return g_failures == 0 ? 0 : 1;
}
