// Real media through the Windows module and the Windows reference library,
// under Wine: file play into a Win32 window (the picture read back from a
// screenshot the driver script takes), seek, pause, step and speed, decoded
// frames, snapshots, a series, a stream with a record, and lost packets.
// ref_media_run.sh makes the clips with the native ffmpeg, serves the
// screenshots and checks the files this suite leaves in QV_WIN_OUT_DIR.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "qv_test_support.h"

namespace {

using std::chrono::milliseconds;

// Plays clips through one port of the module and judges the result by what comes back: frame
// timestamps in the static Frames, positions as percent texts, files in the out directory and
// screenshots. RefMediaTest clears the static state, builds the port and offers StartFile for file
// play; RefStreamTest feeds transport stream data through Push instead. Screenshots are a file
// exchange with the driver script, a .req file answered by an .rgb file. Several tests pause
// first, so that the frame count and position move only by the steps they ask for.
constexpr std::uint32_t kHostPort = 5;
// Handed over with the callback and expected back with each frame; Frames::Callback counts a frame
// with another value as a stranger.
constexpr QvUserValue kHostUser = 0x5eed0077;
// The length of an MPEG transport stream packet.
constexpr std::size_t kTs = 188;
// The testsrc2 clip the driver makes: 640x360, 25 fps, 10 s.
constexpr int kClipFrames = 250;
// 1000 / 25 ms. The last of the 250 frames therefore starts at 249 * 40 = 9960 ms.
constexpr int kClipFrameMs = 40;
constexpr int kClipWidth = 640;
constexpr int kClipHeight = 360;

// Records a failure but does not end the test, since a function returning a value cannot use
// ASSERT. The caller goes on with an empty string.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set (ref_media_run.sh sets it)";
    return std::string();
  }
  return value;
}

std::string Media(const char* file) { return Env("QV_WIN_MEDIA_DIR") + "/" + file; }
std::string Out(const std::string& file) { return Env("QV_WIN_OUT_DIR") + "/" + file; }

// The condition is tried before the deadline is looked at, so it runs at least once. The steady
// clock keeps the limit right when the system time is changed.
bool WaitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A file that cannot be opened gives an empty vector, so callers check the size before they index.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  {
    // The inner scope closes the stream, so the text is written out and the file is free to be
    // renamed.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The driver polls for the name: it appears complete.
  ASSERT_TRUE(MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) << path;
}

// What the host's decoded-video callback received.
struct Frames {
  static void QV_STDCALL Callback(std::uint32_t port, const tagDecodeVideoFrame* frame,
                                  QvUserValue user, std::uint32_t) {
    // The tests read these fields from their own thread while frames may still be arriving.
    std::lock_guard<std::mutex> lock(mu);
    if (port != kHostPort || user != kHostUser || frame == nullptr) {
      ++strangers;
      return;
    }
    // Word 6 is the frame's time in milliseconds, and word 1 its size in bytes.
    timestamps.push_back(static_cast<long>(frame->word[6]));
    last_size = frame->word[1];
  }
  static std::size_t Size() {
    std::lock_guard<std::mutex> lock(mu);
    return timestamps.size();
  }
  // -1 stands for no frame yet; the first frame of a clip may have time 0.
  static long Last() {
    std::lock_guard<std::mutex> lock(mu);
    return timestamps.empty() ? -1 : timestamps.back();
  }
  // The fields are static and outlast a test, so SetUp must empty them.
  static void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    timestamps.clear();
    strangers = 0;
    last_size = 0;
  }
  static std::mutex mu;
  static std::vector<long> timestamps;
  static int strangers;
  static QvFrameWord last_size;
};
std::mutex Frames::mu;
std::vector<long> Frames::timestamps;
int Frames::strangers = 0;
QvFrameWord Frames::last_size = 0;

// -1 means nothing reported yet; the series test waits for a value of 0 or more.
std::atomic<int> g_run_info_code{-1};
void RunInfo(std::uint32_t, std::uint32_t code, QvUserValue) {
  g_run_info_code.store(static_cast<int>(code));
}

// A borderless Win32 window at the screen's top left, owned and pumped by a
// thread of its own, as a host's UI thread owns its video window.
class TestWindow {
 public:
  // Returns once the thread has tried to create the window, so handle() is settled from then on.
  // It is null when creation failed.
  TestWindow(int width, int height) {
    thread_ = std::thread([this, width, height] { Run(width, height); });
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return created_; });
  }
  // A window can be destroyed only by the thread that owns it, so this posts WM_CLOSE. The default
  // handling destroys the window, WM_DESTROY posts the quit message, GetMessageA returns 0 and Run
  // ends, which lets join() return. Without a window Run has already returned.
  ~TestWindow() {
    if (hwnd_ != nullptr) PostMessageA(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  QvWindowHandle handle() const { return reinterpret_cast<QvWindowHandle>(hwnd_); }
  // Keeps the window at 0,0, because a screenshot is taken from the screen's top-left corner.
  void Resize(int width, int height) {
    SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    if (message == WM_ERASEBKGND) return 1;  // the library paints all of it
    return DefWindowProcA(hwnd, message, w, l);
  }

  // The window is created here and not in the constructor because its messages go to the queue of
  // the creating thread, which is the one that pumps them.
  void Run(int width, int height) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "qv_ref_media_test";
    RegisterClassA(&wc);  // fails harmlessly when a window before registered it
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, "qv test", WS_POPUP | WS_VISIBLE, 0, 0, width,
                                height, nullptr, nullptr, wc.hInstance, nullptr);
    {
      std::lock_guard<std::mutex> lock(mu_);
      hwnd_ = hwnd;
      // Set even when no window came about; otherwise the constructor would wait forever.
      created_ = true;
    }
    ready_.notify_all();
    if (hwnd == nullptr) return;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  bool created_ = false;
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

// A screenshot of the window's area, taken by the driver: the request file
// names the size, the answer is raw RGB of the screen's top-left corner.
std::vector<std::uint8_t> Screenshot(const std::string& name, int width, int height) {
  const std::string answer = Out(name + ".rgb");
  // An answer left from an earlier run could have the right size and would be taken for the new
  // picture.
  DeleteFileA(answer.c_str());
  WriteText(Out(name + ".req"), std::to_string(width) + "x" + std::to_string(height) + "\n");
  std::vector<std::uint8_t> pixels;
  const std::size_t size = static_cast<std::size_t>(width) * height * 3;
  // The driver may still be writing, so the answer counts as complete only at its full size:
  // 320x240 needs 230400 bytes. After 20 seconds whatever was read last is returned, and the
  // caller has to check its size.
  WaitFor(
      [&] {
        pixels = ReadAll(answer);
        return pixels.size() == size;
      },
      milliseconds(20000));
  return pixels;
}

struct Colour {
  const char* name;
  int r, g, b;
};

// The suites' host with the reference library, at real pace.
class RefMediaTest : public qvtest::HostTest {
 protected:
  RefMediaTest() : HostTest(qvtest::HostSetup{"reference", false, false}) {}

  void SetUp() override {
    // Done before the host is set up, so nothing the new module reports can be wiped.
    Frames::Clear();
    g_run_info_code.store(-1);
    HostTest::SetUp();
    port_ = std::make_unique<qvtest::Port>(*module, kHostPort, "reference");
    I<CISetTempletFilterInfo>()->setTempletFilterInfo(
        qvtest::templet("reference", "orva_reference.dll"));
  }
  void TearDown() override {
    // The port was built on the host's module, so it goes before the base class tears the host
    // down.
    port_.reset();
    HostTest::TearDown();
  }

  template <class Interface>
  Interface* I() const {
    return port_->as<Interface>();
  }

  // Gives -1 when there is no position to read, which StartFile takes as play not having started.
  long Percent() const {
    std::string text;
    if (I<CIMediaOperate>()->getPlayPos(text) != 0) return -1;
    return std::atol(text.c_str());
  }

  // Returns with file play running and at least one frame received. A failed ASSERT leaves only
  // this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartFile(const std::string& clip, QvWindowHandle window) {
    port_->source->setLocalAddr(clip, 0);
    ASSERT_EQ(port_->render->setPlayWnd(window, 0), 0u);
    // Play may need several calls to start: it asks up to ten times and stops as soon as a
    // position can be read.
    for (int call = 0; call < 10 && Percent() < 0; ++call) {
      ASSERT_EQ(port_->source->readDataPacket(0), QV_NO_PACKET_DELIVERED);
    }
    ASSERT_GE(Percent(), 0) << "file play did not start\n" << qvtest::join(log.messages());
    ASSERT_EQ(I<CIDecodeDataOutput>()->setOutputDecodeVideoData(&Frames::Callback, kHostUser), 0u);
    ASSERT_TRUE(WaitFor([] { return Frames::Size() > 0; })) << "no frame reached the host";
  }

  // Feeds the bytes from begin up to end in pieces, the last one cut to fit: 10000 bytes in chunks
  // of 4096 go in as 4096, 4096 and 1808. The default end is cut down to the size of the data.
  void Push(const std::vector<std::uint8_t>& data, std::size_t chunk, std::size_t begin = 0,
            std::size_t end = SIZE_MAX) {
    end = std::min(end, data.size());
    for (std::size_t at = begin; at < end; at += chunk) {
      const CPacketData packet(data.data() + at,
                               static_cast<std::uint32_t>(std::min(chunk, end - at)));
      // Starts at -1, so that the 0 expected below must have been written by the call.
      std::int32_t out = -1;
      ASSERT_EQ(port_->splitter->onceParse(packet, &out, 0), QV_PACKET_TAKEN)
          << "at " << at << "\n"
          << qvtest::join(log.messages());
      ASSERT_EQ(out, 0);
    }
  }

  // Frames come until the stream's last ones stay in the decoder.
  std::size_t Settle(std::size_t least) {
    // The result is ignored: on a timeout the count is returned all the same, and the caller
    // judges it.
    WaitFor([&] { return Frames::Size() >= least; }, milliseconds(30000));
    std::size_t seen = Frames::Size();
    // Ends once 300 ms pass without a new frame.
    for (;;) {
      std::this_thread::sleep_for(milliseconds(300));
      const std::size_t now = Frames::Size();
      if (now == seen) return now;
      seen = now;
    }
  }

  std::unique_ptr<qvtest::Port> port_;
};

// The quadrant clip: red, green, blue and white quarters. Each screenshot
// must show each quarter's colour at its centre, scaled to the window.
TEST_F(RefMediaTest, TheWindowShowsThePictureScaledToItsSizeAndResized) {
  // In reading order, which the index arithmetic below relies on: red and green on top, blue and
  // white beneath.
  const Colour quarters[4] = {
      {"red", 255, 0, 0}, {"green", 0, 255, 0}, {"blue", 0, 0, 255}, {"white", 255, 255, 255}};
  struct Size {
    int width, height;
  } const sizes[] = {{640, 360}, {1200, 700}, {320, 240}};
  TestWindow window(sizes[0].width, sizes[0].height);
  ASSERT_NO_FATAL_FAILURE(StartFile(Media("quad.mp4"), window.handle()));
  // Speed 2 pauses play, so the frame count below changes only by single steps.
  ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(2), 0u);
  int shot = 0;
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    window.Resize(size.width, size.height);
    // Wine maps a new or resized window to the X server a moment later, and
    // what is drawn before that is lost: each try steps one frame (a
    // stepped frame is drawn) and looks again.
    std::string mismatch = "no try";
    // The starting text is not empty, so at least one try is made; the first try without a
    // mismatch ends the loop.
    for (int attempt = 0; attempt < 6 && !mismatch.empty(); ++attempt) {
      std::this_thread::sleep_for(milliseconds(250));
      const std::size_t frames = Frames::Size();
      // Speed 0 shows one frame, and that frame must have reached the callback when the call
      // returns.
      ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(0), 0u);
      ASSERT_EQ(Frames::Size(), frames + 1);
      std::this_thread::sleep_for(milliseconds(100));
      const std::vector<std::uint8_t> rgb =
          Screenshot("shot" + std::to_string(++shot), size.width, size.height);
      // Must come before the pixels are indexed, as a timed-out screenshot may be short or empty.
      ASSERT_EQ(rgb.size(), static_cast<std::size_t>(size.width) * size.height * 3)
          << "no screenshot";
      mismatch.clear();
      for (int q = 0; q < 4; ++q) {
        // The remainder picks the column and the quotient the row. For white (q = 3) at 640x360, x
        // is 320 + 160 = 480 and y is 180 + 90 = 270.
        const int x = (q % 2) * size.width / 2 + size.width / 4;
        const int y = (q / 2) * size.height / 2 + size.height / 4;
        const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * size.width + x) * 3];
        const Colour& c = quarters[q];
        // Leaves room for what video coding and scaling do to a colour: a channel meant to be 255
        // passes at 215 and fails at 214.
        if (std::abs(p[0] - c.r) > 40 || std::abs(p[1] - c.g) > 40 || std::abs(p[2] - c.b) > 40) {
          mismatch += std::string(c.name) + " at " + std::to_string(x) + "," + std::to_string(y) +
                      " is " + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                      std::to_string(p[2]) + "; ";
        }
      }
    }
    EXPECT_EQ(mismatch, "");
  }
}

TEST_F(RefMediaTest, SeekPauseStepAndFastPlayMoveThePosition) {
  ASSERT_NO_FATAL_FAILURE(StartFile(Media("clip.mp4"), 0));
  CIMediaOperate* media = I<CIMediaOperate>();
  std::string total;
  ASSERT_EQ(media->getTotalPos(total), 0u);
  EXPECT_EQ(total, "100");
  ASSERT_GE(Percent(), 0);
  // Below 10 percent is the clip's first second, so play has started at the beginning and not run
  // ahead.
  ASSERT_LT(Percent(), 10);
  ASSERT_EQ(media->jumpByTime("50"), 0u);
  EXPECT_NEAR(Percent(), 50, 1);

  ASSERT_EQ(media->setReadSpeed(2), 0u);
  const long held = Percent();
  const std::size_t frames = Frames::Size();
  const long held_at = Frames::Last();
  // Long enough for about seven frames if play were not really paused.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Percent(), held);
  EXPECT_EQ(Frames::Size(), frames);
  for (int step = 1; step <= 3; ++step) {
    // A step must deliver its frame before returning: one more in the count, 40 ms later than the
    // one before.
    ASSERT_EQ(media->setReadSpeed(0), 0u);
    EXPECT_EQ(Frames::Size(), frames + step);
    EXPECT_EQ(Frames::Last(), held_at + step * kClipFrameMs);
  }
  // Four steps faster: the second half of the clip in well under its 5 s.
  ASSERT_EQ(media->setReadSpeed(16), 0u);
  const long last = (kClipFrames - 1) * kClipFrameMs;
  // After the seek to the middle and three steps, about 4.8 s are left at normal pace, so the 4 s
  // limit passes only if play is really faster.
  EXPECT_TRUE(WaitFor([&] { return Frames::Last() == last; }, milliseconds(4000)))
      << Frames::Last() << " ms";
  // The last frame starts at 9960 of 10000 ms, 99.6 percent, and the position is a whole number
  // rounded down.
  EXPECT_EQ(Percent(), 99);
}

TEST_F(RefMediaTest, TheHostGetsEveryDecodedFrameInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartFile(Media("clip.mp4"), 0));
  ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(16), 0u);
  const long last = (kClipFrames - 1) * kClipFrameMs;
  ASSERT_TRUE(WaitFor([&] { return Frames::Last() == last; }));
  // The list is read directly from here on, so Size() and Last() must not be called: they take the
  // same mutex, which is not recursive.
  std::lock_guard<std::mutex> lock(Frames::mu);
  const std::vector<long>& ts = Frames::timestamps;
  ASSERT_FALSE(ts.empty());
  EXPECT_EQ(Frames::strangers, 0);
  // One byte of luma per pixel and half a byte of chroma: 640 * 360 * 3 / 2 = 345600.
  EXPECT_EQ(Frames::last_size, static_cast<QvFrameWord>(kClipWidth * kClipHeight * 3 / 2));
  // The callback is set after play has started, so the first frames may be missed. If the first
  // one seen is at 80 ms, two were missed and 248 are expected.
  ASSERT_EQ(ts.size(), static_cast<std::size_t>(kClipFrames - ts.front() / kClipFrameMs));
  for (std::size_t i = 0; i < ts.size(); ++i) {
    ASSERT_EQ(ts[i], ts.front() + static_cast<long>(i) * kClipFrameMs) << i;
  }
}

// The pictures go to the out directory; the driver compares them with the
// native ffmpeg's decode of the frame at the timestamp written beside them.
TEST_F(RefMediaTest, SinglePicturesInJpegAndBmp) {
  struct Case {
    tagPictureFormat format;
    const char* file;
    std::uint8_t magic[2];
  } const cases[] = {
      {QV_PICTURE_JPEG, "snap/shot.jpg", {0xff, 0xd8}},
      {QV_PICTURE_BMP, "snap/shot.bmp", {'B', 'M'}},
  };
  ASSERT_NO_FATAL_FAILURE(StartFile(Media("clip.mp4"), 0));
  // Paused, so both pictures show the same frame and one timestamp serves for the two.
  ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(2), 0u);
  const long shown = Frames::Last();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(I<CISnatchPicture>()->snatchOnce(Out(c.file), c.format), 0u)
        << qvtest::join(log.messages());
    const std::vector<std::uint8_t> data = ReadAll(Out(c.file));
    ASSERT_GT(data.size(), 1000u);
    EXPECT_EQ(data[0], c.magic[0]);
    EXPECT_EQ(data[1], c.magic[1]);
  }
  WriteText(Out("snap/shown_ms"), std::to_string(shown) + "\n");
}

TEST_F(RefMediaTest, ASeriesWritesNumberedPicturesAndReportsItsEnd) {
  // Registered before play and the series start, so the report of the end cannot be missed.
  ASSERT_EQ(I<CISetSplitterInfo>()->setSplitterRunInfoCB(&RunInfo), 0u);
  ASSERT_NO_FATAL_FAILURE(StartFile(Media("clip.mp4"), 0));
  const std::string dir = Out("series");
  ASSERT_EQ(I<CISnatchPicture>()->startSnatchSeries(dir + "/p.jpg", QV_PICTURE_JPEG, 40, 5), 0u);
  ASSERT_TRUE(WaitFor([] { return g_run_info_code.load() >= 0; })) << qvtest::join(log.messages());
  I<CISnatchPicture>()->stopSnatchSeries();
  EXPECT_EQ(g_run_info_code.load(), 20);
  for (const char* name : {"p.jpg", "p_2.jpg", "p_3.jpg", "p_4.jpg", "p_5.jpg"}) {
    const std::vector<std::uint8_t> data = ReadAll(dir + "/" + name);
    ASSERT_GT(data.size(), 1000u) << name;
    EXPECT_EQ(data[0], 0xff) << name;
    EXPECT_EQ(data[1], 0xd8) << name;
  }
  // A sixth picture would mean the series ran past the count of five it was given.
  EXPECT_EQ(GetFileAttributesA((dir + "/p_6.jpg").c_str()), INVALID_FILE_ATTRIBUTES);
}

class RefStreamTest : public RefMediaTest {
 protected:
  std::vector<std::uint8_t> Clip() {
    // A failed EXPECT does not stop the test, so the data is returned even when the clip is short
    // or not made of whole packets.
    std::vector<std::uint8_t> data = ReadAll(Media("clip.ts"));
    EXPECT_GT(data.size(), 100 * kTs);
    EXPECT_EQ(data.size() % kTs, 0u);
    return data;
  }
  // Feeds just the first chunk, so that the callback and the fast speed are in place for the rest.
  // The caller goes on pushing from offset chunk.
  void Start(const std::vector<std::uint8_t>& data, std::size_t chunk) {
    ASSERT_NO_FATAL_FAILURE(Push(data, chunk, 0, chunk));
    ASSERT_EQ(I<CIDecodeDataOutput>()->setOutputDecodeVideoData(&Frames::Callback, kHostUser), 0u);
    ASSERT_EQ(I<CIMediaOperate>()->setReadSpeed(16), 0u);
  }
};

// The record is read back by the native ffprobe in the driver, every frame.
TEST_F(RefStreamTest, ARecordOfAStreamIsWritten) {
  const std::vector<std::uint8_t> data = Clip();
  // Two fifths of the clip, rounded down to a whole packet: of 1003 packets, 401 come before the
  // marker, which is 75388 bytes.
  const std::size_t marker = data.size() / kTs * 2 / 5 * kTs;
  ASSERT_NO_FATAL_FAILURE(Start(data, 4096));
  // 4096 is not a multiple of 188, so packets are split between calls. The last piece is cut at
  // the marker, so the record starts on a packet boundary.
  ASSERT_NO_FATAL_FAILURE(Push(data, 4096, 4096, marker));
  std::string suffix = "unset";
  ASSERT_EQ(I<CILocalRecord>()->startLocalRecord(0, Out("record"), 0, 1, suffix), 0u);
  EXPECT_EQ(suffix, ".reference");
  ASSERT_NO_FATAL_FAILURE(Push(data, 4096, marker));
  // Waits for decoding to run dry before the record is stopped, allowing 24 frames to stay behind
  // in the decoder.
  const std::size_t frames = Settle(kClipFrames - 24);
  EXPECT_GE(frames, static_cast<std::size_t>(kClipFrames - 24));
  I<CILocalRecord>()->stopLocalRecord();
  const std::vector<std::uint8_t> record = ReadAll(Out("record.reference"));
  ASSERT_GT(record.size(), 100 * kTs);
  // The sync byte that opens a transport stream packet, so the record begins on a whole one.
  EXPECT_EQ(record[0], 0x47);
}

TEST_F(RefStreamTest, LostPacketsCountOnePercentRemoved) {
  const std::vector<std::uint8_t> data = Clip();
  const std::size_t packets = data.size() / kTs;
  std::vector<std::uint8_t> damaged;
  for (std::size_t i = 0; i < packets; ++i) {
    // Drops the packets at 99, 199 and so on. Of 250 packets two go, which matches packets / 100.
    if (i % 100 != 99) damaged.insert(damaged.end(), &data[i * kTs], &data[(i + 1) * kTs]);
  }
  const std::uint32_t removed = static_cast<std::uint32_t>(packets / 100);
  ASSERT_NO_FATAL_FAILURE(Push(damaged, 7 * kTs));
  std::uint32_t lost = 0xdead, total = 0xdead;
  ASSERT_EQ(I<CIGetSplitterInfo>()->getLostPacketRate(&lost, &total), 0u);
  // Not every removed packet need leave a gap that can be noticed, so up to a tenth may go
  // uncounted. With 50 removed, 46 to 50 pass.
  EXPECT_GT(lost, removed * 9 / 10);
  EXPECT_LE(lost, removed);
  // The total covers the packets that arrived, without the removed ones.
  EXPECT_EQ(total, damaged.size() / kTs);
  ASSERT_EQ(I<CIGetSplitterInfo>()->resetLostPacketRate(), 0u);
  ASSERT_EQ(I<CIGetSplitterInfo>()->getLostPacketRate(&lost, &total), 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(total, 0u);
}

}  // namespace
