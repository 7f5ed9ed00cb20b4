// Drives one configured port as a host's read loop does: file play by
// calling readDataPacket over and over, stream play by pushing the packets
// of its source (packet_source.h) through onceParse when each is due (a
// live source's the moment each arrives). It also watches the port's
// frames and position to tell when the media has played out.
//
// All calls on the port go through the thread that calls turn(); the frame
// counter is also written by the playback library's decoding thread.
#ifndef QVPLAY_PORT_RUNNER_H
#define QVPLAY_PORT_RUNNER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packet_source.h"
#include "plugin_host.h"

namespace qvplay {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b);

// Decoded frames of one port, counted on the library's thread.
struct FrameCounter {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::int64_t> firstNs{-1};  // steady clock, ns
  std::atomic<std::int64_t> lastNs{-1};
};

class PortRunner {
 public:
  enum class Mode { kFile, kStream };
  enum class End { kNo, kPlayedOut, kStalled, kNoFrames };

  PortRunner(Mode mode, std::string file, LogWatch& log);
  // Releases the port first, so that no frame reaches a counter that is gone.
  ~PortRunner();
  PortRunner(const PortRunner&) = delete;
  PortRunner& operator=(const PortRunner&) = delete;

  // Creates the four roles of host port `number`.
  bool create(PluginModule& module, std::uint32_t number, const std::string& filterName,
              std::string& error);
  // The four deletes; returns how many failed.
  int release() { return m_port.release(); }

  // The templet record, the window and (file play) the file's path.
  void configure(const std::string& basePath, const std::string& tag, const std::string& dll,
                 QvWindowHandle window);
  // Stream play: opens the source of the packets to push.
  bool openStream(const StreamPacing& pacing, std::string& error);

  // One turn of the read loop. Returns how many ms the caller may wait
  // before the next turn. After it, started() or failed() may have changed.
  int turn();
  bool started() const { return m_started; }
  bool failed() const { return !m_failure.empty(); }
  const std::string& failure() const { return m_failure; }
  std::uint64_t pushedBytes() const { return m_pushedBytes; }
  std::uint64_t pushedPackets() const { return m_pushedPackets; }
  bool isTransportStream() const { return m_source && m_source->isTransportStream(); }
  // Stream play: why the input ended in a failure (a live source lost or
  // silent too long); empty otherwise.
  const std::string& inputFailure() const { return m_inputFailure; }
  // Stream play: what the input received (empty for a file).
  std::string inputProgress(Clock::time_point now) {
    return m_source ? m_source->progressText(now) : std::string();
  }
  std::vector<std::string> inputSummary() const {
    return m_source ? m_source->summaryLines() : std::vector<std::string>();
  }

  // Registers the frame counter; call once the start sequence has run.
  // Returns the plug-in's code (0, or QV_ERR_NO_DECODED_FRAMES
  // without the library's support).
  std::uint32_t countFrames();
  bool framesCounted() const { return m_framesCounted; }
  // Counts from zero again, once no frame has come for a moment (paused:
  // the frame shown last may still be on its way when the pause returns).
  void resetFrameCount();
  const FrameCounter& frames() const { return m_frames; }
  double secondsSinceLastFrame(Clock::time_point now) const;

  // Reads the position (at most every 200 ms); true when it is known.
  bool pollPosition(Clock::time_point now);
  bool positionKnown() const { return m_positionKnown; }
  int position() const { return m_position; }
  // Forgets the end-of-media evidence, e.g. after a seek.
  void restartEndWatch(Clock::time_point now);

  // Whether the media has played out (checked while not paused).
  End checkEnd(Clock::time_point now, bool paused);
  // After a stall: whether the library stopped the port's play for want of
  // memory (asked through the lost-packet query, which then fails).
  bool stoppedForMemory();

  PluginPort& port() { return m_port; }
  Mode mode() const { return m_mode; }
  const std::string& file() const { return m_file; }

 private:
  // A file's end, told by its position alone.
  End fileEndByPosition(Clock::time_point now) const;
  void fail(const std::string& what, std::uint32_t code);
  // The plug-in logged a library failure of this port for want of memory.
  bool libraryOutOfMemory() const;
  int turnStream();
  // Asks the source for the next packet; false when there is none now.
  bool fetch(Clock::time_point now);

  PluginPort m_port;
  Mode m_mode;
  std::string m_file;
  LogWatch& m_log;

  bool m_started = false;
  std::string m_failure;
  Clock::time_point m_startTime{};

  std::unique_ptr<PacketSource> m_source;
  std::vector<unsigned char> m_pending;
  double m_pendingDue = 0.0;
  bool m_havePending = false;
  bool m_inputDone = false;  // the source has ended
  std::string m_inputFailure;
  bool m_epochSet = false;
  Clock::time_point m_streamEpoch{};  // when the first packet was fetched
  Clock::time_point m_inputDoneAt{};
  std::uint64_t m_pushedBytes = 0;
  std::uint64_t m_pushedPackets = 0;

  FrameCounter m_frames;
  bool m_framesCounted = false;

  Clock::time_point m_lastPositionPoll{};
  bool m_positionKnown = false;
  int m_position = 0;
  Clock::time_point m_positionChangedAt{};
  double m_percentSeconds = 0.0;  // how long the last percent took
  Clock::time_point m_endWatchFrom{};
};

}  // namespace qvplay

#endif  // QVPLAY_PORT_RUNNER_H
