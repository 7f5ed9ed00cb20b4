// Test support for the reference playback library: loads the built library
// as a filter would (dlopen + the 29-entry table), makes test clips with the
// ffmpeg command, runs a private Xvfb, and compares pictures.
#ifndef ORVA_REFERENCE_TESTS_COMMON_H
#define ORVA_REFERENCE_TESTS_COMMON_H

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/orva_interface.h"
#include "orva_reference.h"

namespace reftest {

// The library under test, opened once per process.
struct Library {
  tagOrvaInterface t{};
  int (*decode_benchmark)(const char*, int, double*) = nullptr;
  void (*set_decoder_threads)(int) = nullptr;
};
const Library& Lib();
// Its function table, as the suites call it.
inline const tagOrvaInterface& L() { return Lib().t; }

// Runs a shell command; returns its exit status and (optionally) stdout.
int Run(const std::string& command, std::string* out = nullptr);

// A fresh directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Test clips: testsrc2 640x360 at 25 fps with a 440 Hz sine, made once per
// build (cached under the build tree) with the ffmpeg command.
enum class Clip { kMp4, kTs, kMkv };
const std::string& ClipPath(Clip clip);
constexpr int kClipWidth = 640;
constexpr int kClipHeight = 360;
constexpr int kClipFrames = 250;
constexpr int kClipFrameMs = 40;
constexpr int kClipMs = kClipFrames * kClipFrameMs;

// A clip made once per build under the media directory of the build tree:
// `ffmpeg -nostdin -v error -y ARGS FILE`. Returns its path.
std::string MakeClip(const std::string& name, const std::string& ffmpeg_args);
// The same with any command: `command FILE`.
std::string MakeClipWith(const std::string& name, const std::string& command);

std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data);

// An RGB24 picture.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

// The frame of `clip` at `time_ms` (from the media's start), decoded by the
// ffmpeg command: the oracle for pictures the library produces.
Rgb ReferenceFrame(const std::string& clip, int time_ms);
// Any picture file ffmpeg reads (BMP, JPEG), as RGB24.
Rgb DecodePicture(const std::string& path);
// An I420 buffer (the library's frame record) as RGB24, BT.601 limited range.
Rgb I420ToRgb(const std::uint8_t* data, int width, int height);
// The mean colour of each cell of a cols x rows grid: robust to scaling and
// to small resampling differences.
std::vector<double> CellMeans(const Rgb& picture, int cols, int rows);
// Largest absolute difference between two grids of cell means.
double MaxCellDifference(const Rgb& a, const Rgb& b, int cols = 16, int rows = 9);

// Width and height of a picture or video file by ffprobe, and the number of
// decoded video frames (-count_frames).
bool ProbeSize(const std::string& path, int* width, int* height);
int CountFrames(const std::string& path);

// A private X server for one test suite, on a display number Xvfb picks
// (-displayfd); DISPLAY points at it while it runs.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A mapped top-level window of the test's own connection.
class TestWindow {
 public:
  TestWindow(int width, int height);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  Window id() const { return window_; }
  // The window's contents as RGB24.
  Rgb Capture() const;

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  int width_, height_;
};

// Runs step(0) .. step(count - 1) spread evenly over `total`: step i at
// i * total / count after the first (data handed in at a steady pace).
void Paced(std::size_t count, std::chrono::milliseconds total,
           const std::function<void(std::size_t)>& step);

// Video frames of a file from its first key frame whose data lies at or
// after byte `offset` (by ffprobe's packet positions) to its end; -1 when
// there is no such key frame.
int FramesFromKeyFrameAfter(const std::string& path, std::uint64_t offset);

// The start time of a media file in seconds by ffprobe, -1 when unknown.
double StartSeconds(const std::string& path);

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Records what reaches the decoded-video callback (register it with
// FrameLog::Callback and the log's address as the user value).
class FrameLog {
 public:
  struct Entry {
    QvFrameWord word[ORVA_VIDEO_FRAME_WORDS];
    std::uint32_t reserved1, reserved2;
    std::vector<std::uint8_t> picture;  // the I420 data, when kept
  };
  explicit FrameLog(bool keep_pictures = false) : keep_pictures_(keep_pictures) {}
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  std::size_t size() const;
  std::vector<Entry> Entries() const;
  Entry Last() const;

  static void ORVA_CALL Callback(std::uint32_t reserved1, const tagOrvaVideoFrame* frame,
                                 QvUserValue user, std::uint32_t reserved2);

 private:
  const bool keep_pictures_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace reftest

#endif  // ORVA_REFERENCE_TESTS_COMMON_H
