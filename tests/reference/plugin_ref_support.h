// Real media through the plug-in: the module loaded as a host loads it, one
// port pointed at the reference library, a private X server for the whole
// run, and host-side records of what the plug-in's callbacks deliver.
#ifndef PLUGIN_REF_SUPPORT_H
#define PLUGIN_REF_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "reference_tests_common.h"

namespace reftest {

extern const char kRefTag[];  // "reference"
extern const char kRefDll[];  // "liborva_reference.so"

// The very library file the plug-in loads, opened once for the whole run:
// the tests can ask the instance the plug-in drives, and FFmpeg's and SDL's
// one-time state stays mapped (LeakSanitizer would take it for leaks once
// the plug-in unloads the library).
const tagOrvaInterface& PluginsLibrary();
// That library's live delay of `port` (orva_reference_live_delay_ms).
std::int32_t PluginsLibraryLiveDelayMs(std::int32_t port);

// One record a host's decoded-video callback received.
struct HostFrame {
  std::uint32_t port;
  QvFrameWord word[14];
  QvUserValue user;
  std::uint32_t reserved;
  std::vector<std::uint8_t> picture;  // I420 copy, for the timestamps asked for
};

// The host's decoded-video callback and what it received. A plain function
// as a host has it, so the records are process-wide; Clear() per test.
class HostFrames {
 public:
  static void QV_STDCALL Callback(std::uint32_t port, const tagDecodeVideoFrame* frame,
                                  QvUserValue user, std::uint32_t reserved);
  // Forgets everything; keeps the pictures of frames at these timestamps.
  static void Clear(std::vector<QvFrameWord> keep_timestamps = {});
  static std::size_t Size();
  static std::vector<HostFrame> All();
  static HostFrame Last();  // zeros when none
  // Timestamp (word 6) of the last record, or -1.
  static long LastTimestamp();
};

// The host's splitter run-info callback and the notes it received.
struct RunInfo {
  std::uint32_t channel;
  std::uint32_t code;
  QvUserValue value;
};
class HostRunInfo {
 public:
  static void Callback(std::uint32_t channel, std::uint32_t code, QvUserValue value);
  static void Clear();
  static std::vector<RunInfo> All();
};

// SDL's disk driver as the sound device while it lives: the samples the
// device would play land in `path` (complete once the library's cleanup
// closed the device). Create it before the module is loaded.
class DiskSoundDevice {
 public:
  explicit DiskSoundDevice(const std::string& path);
  ~DiskSoundDevice();
  DiskSoundDevice(const DiskSoundDevice&) = delete;
  DiskSoundDevice& operator=(const DiskSoundDevice&) = delete;

 private:
  std::string saved_bus_;
  bool had_bus_ = false;
};

// The suites' host (support/host_fixture.h) playing real media at real
// pace: a fresh module per test (its statics start over) with one host port
// whose four roles are configured for the reference library.
class PluginRefTest : public qvtest::HostTest {
 protected:
  static constexpr std::uint32_t kHostPort = 7;  // never the library's port number
  static constexpr QvUserValue kHostUser = 0x5eed0042;

  PluginRefTest();

  void SetUp() override;
  void TearDown() override;

  template <class Interface>
  Interface* I() const {
    return port_->as<Interface>();
  }
  // getPlayPos as a number, -1 when it fails.
  long PlayPercent() const;
  // setLocalAddr, setPlayWnd, then readDataPacket until play has started;
  // then registers HostFrames (with kHostUser) and waits for the first frame.
  void StartFile(const std::string& clip, QvWindowHandle window);
  // Hands data[begin, end) to onceParse in chunks; each must be taken.
  void Push(const std::vector<std::uint8_t>& data, std::size_t chunk, std::size_t begin = 0,
            std::size_t end = SIZE_MAX);
  // The library port the plug-in got, from its log line; -1 when not found.
  long LibraryPort() const;
  // Waits until the host has received `least` frames and then no new ones
  // for a while: a stream the plug-in cannot end (a packet of length 0 is
  // refused) keeps its last frames in the decoder.
  std::size_t WaitForFramesToSettle(std::size_t least);
  // Releases the port and unloads the module (the library is cleaned up).
  void Unload();

  std::unique_ptr<qvtest::Port> port_;
  TempDir dir_;
};

}  // namespace reftest

#endif  // PLUGIN_REF_SUPPORT_H
