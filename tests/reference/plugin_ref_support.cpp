/*
 * Loads the reference library directly and collects what the host's callbacks receive while the
 * plug-in plays. The fixture clears both callback lists, sets up the base host and creates the
 * port; StartFile or Push then feeds it media, and decoded frames land in g_frames. Frames and run
 * notes each have their own mutex, and readers get copies, so a test can look at them while play
 * goes on. PluginsLibrary and PluginsLibraryLiveDelayMs call the library without going through the
 * plug-in.
 */
#include "plugin_ref_support.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "hostlib/orva_table.h"

namespace reftest {

const char kRefTag[] = "reference";
const char kRefDll[] = "liborva_reference.so";

namespace {

// One X server for the whole run; DISPLAY points at it before any test
// loads the module.
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<XServer>();
    // Called for its side effect: the library is opened after the X server is up, and one that
    // cannot be opened shows here instead of in the middle of a test.
    PluginsLibrary();
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<XServer> server_;
};
// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new XEnvironment);

std::mutex g_frames_mutex;
std::vector<HostFrame> g_frames;
// Timestamps of the frames whose pictures are to be copied; guarded by g_frames_mutex, like the
// list itself.
std::vector<QvFrameWord> g_keep;

std::mutex g_notes_mutex;
std::vector<RunInfo> g_notes;

constexpr QvFrameWord kPictureBytes = kClipWidth * kClipHeight * 3 / 2;

}  // namespace

namespace {
void* LibraryHandle() {
  // Opened once and not closed here. If the lambda throws, the static stays uninitialized and the
  // next call tries again. RTLD_LOCAL keeps the library's symbols out of the global scope, so they
  // have to be looked up through this handle.
  static void* const handle = [] {
    const std::string path = qvtest::libraryPath(kRefTag, kRefDll);
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    return h;
  }();
  return handle;
}
}  // namespace

const tagOrvaInterface& PluginsLibrary() {
  static const tagOrvaInterface table = [] {
    tagOrvaInterface t{};
    qvhost::orvaFillTable(LibraryHandle(), t);
    return t;
  }();
  return table;
}

std::int32_t PluginsLibraryLiveDelayMs(std::int32_t port) {
  using LiveDelay = std::int32_t (*)(std::int32_t);
  static const auto live_delay =
      reinterpret_cast<LiveDelay>(dlsym(LibraryHandle(), "orva_reference_live_delay_ms"));
  // The symbol is optional: without it the answer is -1, which tells "not offered" from a delay of
  // 0.
  return live_delay != nullptr ? live_delay(port) : -1;
}

DiskSoundDevice::DiskSoundDevice(const std::string& path) {
  // SDL reads these variables when it opens its audio, so the object must exist before sound
  // starts. The disk driver writes the samples to the named file instead of playing them.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  // SDL connects to the session bus when its sound starts. With no address
  // but a DISPLAY, libdbus tries to launch a bus through the X server and
  // leaks its read buffer when that fails; here there is no bus to find.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the setenv below may invalidate the pointer from getenv. had_bus_
  // keeps an unset variable apart from one set to an empty string, so the destructor can restore
  // either.
  saved_bus_ = bus != nullptr ? bus : "";
  had_bus_ = bus != nullptr;
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

DiskSoundDevice::~DiskSoundDevice() {
  unsetenv("SDL_DISKAUDIOFILE");
  unsetenv("SDL_AUDIODRIVER");
  if (had_bus_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

void QV_STDCALL HostFrames::Callback(std::uint32_t port, const tagDecodeVideoFrame* frame,
                                     QvUserValue user, std::uint32_t reserved) {
  HostFrame record{};
  record.port = port;
  record.user = user;
  record.reserved = reserved;
  // A null frame is still recorded, with its words left at zero, so it counts in Size().
  if (frame != nullptr) std::copy(frame->word, frame->word + 14, record.word);
  std::lock_guard<std::mutex> lock(g_frames_mutex);
  // Only a record with the clip's picture size is trusted with a copy.
  if (frame != nullptr && frame->word[1] == kPictureBytes &&
      std::find(g_keep.begin(), g_keep.end(), frame->word[6]) != g_keep.end()) {
    // word[0] carries the picture's address as an integer, word[1] its size in bytes and word[6]
    // its timestamp.
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame->word[0]);
    record.picture.assign(data, data + kPictureBytes);
  }
  g_frames.push_back(std::move(record));
}

void HostFrames::Clear(std::vector<QvFrameWord> keep_timestamps) {
  std::lock_guard<std::mutex> lock(g_frames_mutex);
  g_frames.clear();
  // Swapped under the same lock as the clearing, so the callback cannot pair the new list with the
  // old timestamps.
  g_keep = std::move(keep_timestamps);
}

std::size_t HostFrames::Size() {
  std::lock_guard<std::mutex> lock(g_frames_mutex);
  return g_frames.size();
}

std::vector<HostFrame> HostFrames::All() {
  std::lock_guard<std::mutex> lock(g_frames_mutex);
  return g_frames;
}

HostFrame HostFrames::Last() {
  std::lock_guard<std::mutex> lock(g_frames_mutex);
  return g_frames.empty() ? HostFrame{} : g_frames.back();
}

long HostFrames::LastTimestamp() {
  std::lock_guard<std::mutex> lock(g_frames_mutex);
  return g_frames.empty() ? -1 : static_cast<long>(g_frames.back().word[6]);
}

void HostRunInfo::Callback(std::uint32_t channel, std::uint32_t code, QvUserValue value) {
  std::lock_guard<std::mutex> lock(g_notes_mutex);
  g_notes.push_back({channel, code, value});
}

void HostRunInfo::Clear() {
  std::lock_guard<std::mutex> lock(g_notes_mutex);
  g_notes.clear();
}

std::vector<RunInfo> HostRunInfo::All() {
  std::lock_guard<std::mutex> lock(g_notes_mutex);
  return g_notes;
}

namespace {
qvtest::HostSetup RefHost() {
  qvtest::HostSetup s;
  s.tag = kRefTag;
  s.scripted = false;
  s.countSleeps = false;
  return s;
}
}  // namespace

PluginRefTest::PluginRefTest() : qvtest::HostTest(RefHost()) {}

void PluginRefTest::SetUp() {
  HostFrames::Clear();
  HostRunInfo::Clear();
  qvtest::HostTest::SetUp();
  port_ = std::make_unique<qvtest::Port>(*module, kHostPort, kRefTag);
  I<CISetTempletFilterInfo>()->setTempletFilterInfo(qvtest::templet(kRefTag, kRefDll));
}

void PluginRefTest::TearDown() {
  Unload();
  qvtest::HostTest::TearDown();
}

void PluginRefTest::Unload() {
  // Makes a second call skip the release, as happens when a test unloads by itself and TearDown
  // follows. The port goes before the module it was created from.
  if (port_ != nullptr) {
    EXPECT_EQ(port_->release(), 0);
    port_.reset();
  }
  closeModule();
}

long PluginRefTest::PlayPercent() const {
  std::string text = "unset";
  // Both failures are negative, which is what StartFile's loop tests: -1 when the call fails, -2
  // when the text is not a whole number. "42" gives 42 and "42%" gives -2, as does "unset" if
  // nothing was written.
  if (I<CIMediaOperate>()->getPlayPos(text) != 0) return -1;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // strtol reads an empty string as 0 and stops at its end, so without the empty() test it would
  // pass for position 0.
  return end != nullptr && *end == 0 && !text.empty() ? value : -2;
}

void PluginRefTest::StartFile(const std::string& clip, QvWindowHandle window) {
  port_->source->setLocalAddr(clip, 0);
  ASSERT_EQ(port_->render->setPlayWnd(window, 0), 0u);
  // A host's read loop; the first call normally does the whole start.
  for (int call = 0; call < 10 && PlayPercent() < 0; ++call) {
    ASSERT_EQ(port_->source->readDataPacket(0), 14316u);
  }
  ASSERT_GE(PlayPercent(), 0) << "file play did not start\n" << qvtest::join(log.messages());
  ASSERT_EQ(I<CIDecodeDataOutput>()->setOutputDecodeVideoData(&HostFrames::Callback, kHostUser),
            0u);
  ASSERT_TRUE(WaitFor([] { return HostFrames::Size() > 0; })) << "no frame reached the host";
}

void PluginRefTest::Push(const std::vector<std::uint8_t>& data, std::size_t chunk,
                         std::size_t begin, std::size_t end) {
  end = std::min(end, data.size());
  // The last chunk is cut at `end`: 3000 bytes in chunks of 1316 go in as 1316, 1316 and 368.
  // `chunk` must be above zero, or `at` would not advance.
  for (std::size_t at = begin; at < end; at += chunk) {
    const CPacketData packet(data.data() + at,
                             static_cast<std::uint32_t>(std::min(chunk, end - at)));
    std::int32_t out = -1;
    const std::uint32_t r = port_->splitter->onceParse(packet, &out, 0);
    ASSERT_EQ(r, 14607u) << "at " << at << "\n" << qvtest::join(log.messages());
    ASSERT_EQ(out, 0);
  }
}

long PluginRefTest::LibraryPort() const {
  // The port number is read from the log, so this text must match the logged message exactly;
  // otherwise the result is -1 and PushPaced takes no samples. The first matching line wins, even
  // if a later one names another port.
  static const std::string kMarker = "ORVA_FILTER_GetPort end, orva filter port is ";
  for (const std::string& line : log.messages()) {
    const std::size_t at = line.find(kMarker);
    if (at != std::string::npos) return std::atol(line.c_str() + at + kMarker.size());
  }
  return -1;
}

std::size_t PluginRefTest::WaitForFramesToSettle(std::size_t least) {
  EXPECT_TRUE(WaitFor([&] { return HostFrames::Size() >= least; }, std::chrono::seconds(20)))
      << HostFrames::Size() << " frames";
  std::size_t seen = HostFrames::Size();
  // Returns when two counts 400 ms apart are equal. There is no time limit, so the source has to
  // run dry at some point.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::size_t now = HostFrames::Size();
    if (now == seen) return now;
    seen = now;
  }
}

}  // namespace reftest
