// What stream play hands back to the host: the local record (started by
// --record or the record key) and the raw packets (--raw-out). Both are
// set up before the first packet so that they see the stream from its start.
// Used on the player's thread; the raw packets arrive on the thread that
// pushes them, which is the player's too.
#ifndef QVPLAY_STREAM_OUTPUTS_H
#define QVPLAY_STREAM_OUTPUTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "play_session.h"

namespace qvplay {

class Recorder {
 public:
  explicit Recorder(PlaySession& session);
  // Starts a record, or stops the running one.
  void toggle();
  void stop();
  bool recording() const { return m_recording; }
  void summary() const;

 private:
  PlaySession& m_session;
  bool m_recording = false;
  std::vector<std::string> m_files;
  int m_count = 0;
};

// The packets the plug-in hands out, written to one file. One at a time
// per process: the output callback carries no user value.
class RawOutput {
 public:
  explicit RawOutput(PlaySession& session);
  ~RawOutput();
  RawOutput(const RawOutput&) = delete;
  RawOutput& operator=(const RawOutput&) = delete;

  // Opens `path` and registers for the packets. False (printed) when the
  // file cannot be written.
  bool open(const std::string& path);
  // Stops taking packets and closes the file; false when writing failed.
  bool close();
  void summary() const;

 private:
  static void onPacket(std::uint32_t channel, const unsigned char* data, std::uint32_t length,
                       std::uint32_t format, std::int32_t value, std::int32_t sequence);

  PlaySession& m_session;
  std::string m_path;
  std::FILE* m_file = nullptr;
  std::uint64_t m_bytes = 0;
  std::uint64_t m_packets = 0;
  std::uint64_t m_writeErrors = 0;
};

}  // namespace qvplay

#endif  // QVPLAY_STREAM_OUTPUTS_H
