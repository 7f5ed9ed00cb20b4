/*
 * Builds media clips with ffmpeg, opens the playback library, and turns both sides' output into
 * RGB24 so that a suite can compare them by grid cell. Shell commands go through Run, whose
 * captured stdout becomes either raw pixels or numbers parsed from ffprobe. Setup failures mostly
 * end the process through Die, while the ffprobe queries report failure in their return value. For
 * on-screen tests an XServer comes first, because it sets the DISPLAY that TestWindow then opens.
 * FrameLog collects decoded frames under a mutex, so a test can poll it with WaitFor while the
 * callback runs on another thread.
 */
#include "reference_tests_common.h"

#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hostlib/orva_table.h"

namespace reftest {

namespace {

// abort() does not unwind, so destructors do not run: a TempDir stays on disk, and an Xvfb child
// ends through its parent-death signal.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::abort();
}

// A symbol the library does not export leaves null in the slot; nothing is reported here.
template <typename T>
void Resolve(void* handle, const char* name, T* slot) {
  *slot = reinterpret_cast<T>(dlsym(handle, name));
}

// Clamping comes before rounding, so the cast sees 0 to 255: 254.9 gives 255, -3.2 gives 0.
std::uint8_t Clamp8(double v) {
  return static_cast<std::uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
}

// The fraction is padded to three digits: 1040 ms becomes "1.040", where an unpadded "1.40" would
// mean 1400 ms. Expects ms >= 0.
std::string Seconds(int ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%d.%03d", ms / 1000, ms % 1000);
  return text;
}

// Raw video has no header, so the caller must know the size. 640x360 needs 691200 bytes; fewer is
// fatal, and bytes past the first picture are dropped.
Rgb ReadRaw(const std::string& command, int width, int height) {
  std::string out;
  if (Run(command, &out) != 0) Die("failed: " + command);
  Rgb picture;
  picture.width = width;
  picture.height = height;
  const std::size_t size = static_cast<std::size_t>(width) * height * 3;
  if (out.size() < size) Die("short output of: " + command);
  picture.pixels.assign(out.begin(), out.begin() + size);
  return picture;
}

}  // namespace

const Library& Lib() {
  // The static initialiser runs once even when threads race to it. The handle is never closed,
  // which keeps the function pointers valid until the process ends. RTLD_NOW makes an unresolved
  // function fail here instead of in the middle of a test.
  static const Library library = [] {
    Library lib;
    void* handle = dlopen(ORVA_REF_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) Die(std::string("dlopen: ") + dlerror());
    qvhost::orvaFillTable(handle, lib.t);
    Resolve(handle, "orva_reference_decode_benchmark", &lib.decode_benchmark);
    Resolve(handle, "orva_reference_set_decoder_threads", &lib.set_decoder_threads);
    return lib;
  }();
  return library;
}

int Run(const std::string& command, std::string* out) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[65536];
  std::size_t n;
  // Reads to end of file before pclose, so a command with much output cannot block on a full pipe.
  // The output is appended: what the caller's string already held stays in front.
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    if (out != nullptr) out->append(buffer, n);
  }
  // A command killed by a signal has no exit status and gives -1, like a failed popen.
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/orva_ref_XXXXXX";
  if (mkdtemp(pattern) == nullptr) Die("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Each path is filled in once under the lock and not changed again, so the returned reference
// stays valid after the lock is released. MakeClip takes a different mutex, so the nested call
// does not deadlock.
const std::string& ClipPath(Clip clip) {
  static std::mutex mu;
  static std::string paths[3];
  std::lock_guard<std::mutex> lock(mu);
  std::string& path = paths[static_cast<int>(clip)];
  if (!path.empty()) return path;
  const char* name = clip == Clip::kMp4 ? "clip.mp4" : clip == Clip::kTs ? "clip.ts" : "clip.mkv";
  // The format has to be named: ffmpeg writes to a file ending in ".part" and a process id, from
  // which it cannot tell the container.
  const char* format = clip == Clip::kMp4 ? "mp4" : clip == Clip::kTs ? "mpegts" : "matroska";
  path = MakeClip(name,
                  "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t 10 "
                  "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -c:a aac -shortest -f " +
                      std::string(format));
  return path;
}

std::string MakeClip(const std::string& name, const std::string& ffmpeg_args) {
  return MakeClipWith(name, "ffmpeg -nostdin -v error -y " + ffmpeg_args);
}

std::string MakeClipWith(const std::string& name, const std::string& maker) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::string dir = ORVA_REF_TEST_MEDIA_DIR;
  std::filesystem::create_directories(dir);
  const std::string target = dir + "/" + name;
  // The name alone decides whether a clip is reused. New arguments under an old name return the
  // old file, so changed content needs a new name or an emptied media directory.
  if (!std::filesystem::exists(target)) {
    // Made under a private name and renamed, so parallel suites never see a
    // half-written clip.
    const std::string partial = target + ".part" + std::to_string(getpid());
    const std::string command = maker + " '" + partial + "'";
    if (Run(command) != 0) Die("cannot make the test clip: " + command);
    std::filesystem::rename(partial, target);
  }
  return target;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// With -ss ahead of -i, ffmpeg seeks in the input and then decodes up to the requested time. The
// clip must be 640x360, since that size is assumed for the raw output, and its path must not
// contain a single quote, which would end the shell quoting.
Rgb ReferenceFrame(const std::string& clip, int time_ms) {
  return ReadRaw("ffmpeg -nostdin -v error -ss " + Seconds(time_ms) + " -i '" + clip +
                     "' -frames:v 1 -sws_flags bicubic+accurate_rnd+full_chroma_int -f rawvideo "
                     "-pix_fmt rgb24 -",
                 kClipWidth, kClipHeight);
}

Rgb DecodePicture(const std::string& path) {
  int width = 0, height = 0;
  if (!ProbeSize(path, &width, &height)) Die("cannot probe " + path);
  return ReadRaw("ffmpeg -nostdin -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 -", width,
                 height);
}

Rgb I420ToRgb(const std::uint8_t* data, int width, int height) {
  Rgb picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  const std::uint8_t* y_plane = data;
  const std::uint8_t* u_plane = y_plane + width * height;
  // Chroma planes round up for odd sizes: a 5x5 picture has 3x3 chroma samples, and x / 2 then
  // reaches index 2 for the last column.
  const int chroma_width = (width + 1) / 2;
  const std::uint8_t* v_plane = u_plane + chroma_width * ((height + 1) / 2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Limited range puts black at 16 and white at 235: with neutral chroma (128), 16 gives 0 and
      // 235 gives 1.164 * 219 = 254.9, rounded to 255.
      const double luma = 1.164 * (y_plane[y * width + x] - 16);
      const double u = u_plane[(y / 2) * chroma_width + x / 2] - 128;
      const double v = v_plane[(y / 2) * chroma_width + x / 2] - 128;
      std::uint8_t* out = &picture.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      out[0] = Clamp8(luma + 1.596 * v);
      out[1] = Clamp8(luma - 0.813 * v - 0.391 * u);
      out[2] = Clamp8(luma + 2.018 * u);
    }
  }
  return picture;
}

std::vector<double> CellMeans(const Rgb& picture, int cols, int rows) {
  std::vector<double> means(static_cast<std::size_t>(cols) * rows * 3, 0.0);
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      // Neighbouring cells share their bounds, so each pixel falls in exactly one cell even when
      // the division is uneven: width 100 in 16 columns starts cells at 0, 6, 12, 18, 25.
      const int x0 = col * picture.width / cols, x1 = (col + 1) * picture.width / cols;
      const int y0 = row * picture.height / rows, y1 = (row + 1) * picture.height / rows;
      double sum[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const std::uint8_t* p =
              &picture.pixels[(static_cast<std::size_t>(y) * picture.width + x) * 3];
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
        }
      }
      // A picture smaller than the grid has empty cells; dividing by at least 1 gives them a mean
      // of 0.
      const double count = std::max(1, (x1 - x0) * (y1 - y0));
      for (int c = 0; c < 3; ++c) means[(row * cols + col) * 3 + c] = sum[c] / count;
    }
  }
  return means;
}

// The pictures may differ in size, because both are reduced to the same number of cells. The worst
// channel of the worst cell counts, so a local error is not averaged away.
double MaxCellDifference(const Rgb& a, const Rgb& b, int cols, int rows) {
  const std::vector<double> ma = CellMeans(a, cols, rows);
  const std::vector<double> mb = CellMeans(b, cols, rows);
  double worst = 0;
  for (std::size_t i = 0; i < ma.size(); ++i) worst = std::max(worst, std::fabs(ma[i] - mb[i]));
  return worst;
}

bool ProbeSize(const std::string& path, int* width, int* height) {
  std::string out;
  if (Run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
          "csv=p=0:s=x '" +
              path + "'",
          &out) != 0) {
    return false;
  }
  return std::sscanf(out.c_str(), "%dx%d", width, height) == 2;
}

int CountFrames(const std::string& path) {
  std::string out;
  if (Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
          "stream=nb_read_frames -of csv=p=0 '" +
              path + "'",
          &out) != 0) {
    return -1;
  }
  // Output without a leading number counts as 0 frames; -1 means that ffprobe itself failed.
  return std::atoi(out.c_str());
}

XServer::XServer() {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  const std::string fd = std::to_string(fds[1]);
  // The child inherits the pipe's write end across exec, under the number passed to -displayfd.
  // Linux ties the parent-death signal to the forking thread, so that thread must live as long as
  // the server is needed.
  pid_ = fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    // The server goes with the test process, also when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // -noreset: otherwise the server resets whenever its last client leaves,
    // and a connection made at that moment is refused.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // With the parent's copy closed, a child that exits early shows up as end of file in the loop
  // below instead of a full timeout.
  close(fds[1]);
  // Xvfb writes the display number it took once it accepts connections.
  std::string number;
  pollfd ready{fds[0], POLLIN, 0};
  // The number may arrive in pieces, so reading goes on until the newline. The 15 seconds apply to
  // each wait, not to the whole start.
  while (number.find('\n') == std::string::npos && poll(&ready, 1, 15000) > 0) {
    char buffer[16];
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.empty()) Die("Xvfb did not start (is the xvfb package installed?)");
  display_ = ":" + std::to_string(std::atoi(number.c_str()));
  setenv("DISPLAY", display_.c_str(), 1);
}

// Windows must be gone before this runs: Xlib by default ends the process when its server
// connection breaks. waitpid reaps the child, so no zombie remains.
XServer::~XServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

TestWindow::TestWindow(int width, int height) : width_(width), height_(height) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) Die("XOpenDisplay");
  const int screen = DefaultScreen(display_);
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0,
                                BlackPixel(display_, screen), BlackPixel(display_, screen));
  // Events are selected before mapping, or the MapNotify awaited below could be missed. Other
  // structure events may come first, hence the loop.
  XSelectInput(display_, window_, StructureNotifyMask);
  XMapWindow(display_, window_);
  XEvent event;
  do {
    XWindowEvent(display_, window_, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
}

TestWindow::~TestWindow() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

// The window must still be mapped and fit the 1280x720 screen; otherwise the X server answers
// XGetImage with a BadMatch error.
Rgb TestWindow::Capture() const {
  XImage* image = XGetImage(display_, window_, 0, 0, width_, height_, AllPlanes, ZPixmap);
  if (image == nullptr) Die("XGetImage");
  Rgb picture;
  picture.width = width_;
  picture.height = height_;
  picture.pixels.resize(static_cast<std::size_t>(width_) * height_ * 3);
  // Shifts the mask down to bit 0 and scales the value to 0..255. Mask 0xFF0000 takes 0x80 from
  // pixel 0x804020 and gives 128; a 5-bit mask turns 16 into 16 * 255 / 31 = 131.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<std::uint8_t>(((pixel >> shift) & mask) * 255 / (mask == 0 ? 1 : mask));
  };
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      std::uint8_t* out = &picture.pixels[(static_cast<std::size_t>(y) * width_ + x) * 3];
      out[0] = channel(pixel, image->red_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return picture;
}

void Paced(std::size_t count, std::chrono::milliseconds total,
           const std::function<void(std::size_t)>& step) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    // Times are counted from the start and not from the previous step, so delays do not add up and
    // a late step runs at once. Three steps over 100 ms run at 0, 33 and 66 ms; the call returns
    // after the last step, without waiting out the total.
    std::this_thread::sleep_until(start + total * i / std::max<std::size_t>(count, 1));
    step(i);
  }
}

int FramesFromKeyFrameAfter(const std::string& path, std::uint64_t offset) {
  std::string out;
  if (Run("ffprobe -v error -select_streams v:0 -show_entries packet=pos,flags -of csv=p=0 '" +
              path + "'",
          &out) != 0) {
    return -1;
  }
  std::istringstream lines(out);
  std::string line;
  int frames = -1;
  while (std::getline(lines, line)) {
    long long pos = 0;
    char flags[8] = {0};
    // A line whose position is not a number is skipped and not counted.
    if (std::sscanf(line.c_str(), "%lld,%7s", &pos, flags) != 2) continue;
    // The key frame itself counts. With packets at 0 (key), 100, 200 (key) and 300, offset 150
    // starts at 200 and gives 2.
    if (frames < 0 && flags[0] == 'K' && pos >= static_cast<long long>(offset)) frames = 0;
    if (frames >= 0) ++frames;
  }
  return frames;
}

double StartSeconds(const std::string& path) {
  std::string out;
  if (Run("ffprobe -v error -show_entries format=start_time -of csv=p=0 '" + path + "'", &out) !=
      0) {
    return -1;
  }
  char* end = nullptr;
  const double value = std::strtod(out.c_str(), &end);
  // Text that is not a number, such as "N/A", leaves end at the start of the string and gives -1.
  return end == out.c_str() ? -1 : value;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it is checked at least once, even with a zero
  // timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t FrameLog::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

// Returns a copy, because a callback may grow the vector as soon as the lock is released.
std::vector<FrameLog::Entry> FrameLog::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

FrameLog::Entry FrameLog::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty log gives a zeroed entry; check size() where that matters.
  return entries_.empty() ? Entry{} : entries_.back();
}

void ORVA_CALL FrameLog::Callback(std::uint32_t reserved1, const tagOrvaVideoFrame* frame,
                                  QvUserValue user, std::uint32_t reserved2) {
  // The user value is the log's bare address, so the log must outlive its registration as a
  // callback.
  auto* log = reinterpret_cast<FrameLog*>(user);
  Entry entry{};
  std::copy(frame->word, frame->word + ORVA_VIDEO_FRAME_WORDS, entry.word);
  entry.reserved1 = reserved1;
  entry.reserved2 = reserved2;
  if (log->keep_pictures_) {
    // One frame word holds the address of the picture data and another its byte count. The bytes
    // are copied during the call, and before the lock is taken, so readers do not wait for the
    // copy.
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame->word[ORVA_REF_FRAME_DATA]);
    entry.picture.assign(data, data + frame->word[ORVA_REF_FRAME_SIZE]);
  }
  std::lock_guard<std::mutex> lock(log->mu_);
  log->entries_.push_back(std::move(entry));
}

}  // namespace reftest
