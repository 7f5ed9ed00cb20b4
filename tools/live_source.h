// Live network sources for qvplay: what a host's network input hands to
// onceParse. A source is named by a URL (live_url.h), opened once, and
// then yields units (a datagram's payload, an SRT message, 1316 bytes of
// remuxed MPEG-TS) as they arrive, without pacing. Each scheme has a file
// of its own (live_udp, live_rtp, live_srt, live_rtsp); what they share is
// in live_common.
//
// udp and rtp read a socket on the caller's thread. srt and rtsp read
// through libavformat on a reader thread of the source's own, which hands
// units to the caller through a locked queue and a ready signal; that thread
// also connects again after a loss when reconnecting is asked for. Every
// public method is called from one thread (the caller's).
#ifndef QVPLAY_LIVE_SOURCE_H
#define QVPLAY_LIVE_SOURCE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "live_url.h"

namespace qvplay {

// What a source has received so far.
struct LiveStats {
  std::uint64_t bytes = 0;          // payload bytes handed out
  std::uint64_t units = 0;          // units handed out
  std::uint64_t datagrams = 0;      // udp, rtp: datagrams received
  std::uint64_t rtpGaps = 0;        // rtp: datagrams still missing after the jitter wait
  std::uint64_t rtpLate = 0;        // rtp: datagrams that came after their wait, dropped
  std::uint64_t rtpDuplicates = 0;  // rtp: datagrams that came twice, dropped
  std::uint64_t rtpReordered = 0;   // rtp: datagrams put back in sequence order
  std::uint64_t rtpRestarts = 0;    // rtp: sender restarts (new SSRC or sequence)
  std::uint64_t tsReordered = 0;    // udp: datagrams put back in TS counter order
  std::uint64_t tsGaps = 0;         // udp: waits that ended with datagrams still missing
  std::uint64_t tsDuplicates = 0;   // udp: repeats of a datagram, dropped
  std::uint64_t tsLate = 0;         // udp: datagrams that came after their place went by, dropped
  std::uint64_t malformed = 0;      // datagrams that are no RTP packet, dropped
  std::uint64_t overflow = 0;       // units dropped because the caller fell behind
  std::uint64_t systemDrops = 0;    // udp, rtp: datagrams the system dropped (socket buffer full)
  std::uint32_t connects = 0;       // srt, rtsp: connections made
};

// What waitForAny waits on: a descriptor that polls readable (POSIX) or
// an event object that is set (Windows).
using LiveWaitHandle = std::intptr_t;

// How long a datagram that comes after a gap waits for the missing ones
// (rtp by sequence numbers, udp by TS counters). A link that delays
// datagrams by 30 +/- 20 ms lets one overtake another by up to 40 ms; twice
// that, and a margin for the receiver's own scheduling. It delays the stream only while a datagram
// is missing.
constexpr std::chrono::milliseconds kDefaultJitter{100};

class LiveSource {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Take { kUnit, kNone };

  // `reconnect`: a connection that is lost is made again (srt, rtsp).
  // `jitter`: how long an rtp or udp datagram after a gap waits for the
  // missing ones.
  static std::unique_ptr<LiveSource> create(const LiveUrl& url, bool reconnect,
                                            std::chrono::milliseconds jitter = kDefaultJitter);
  virtual ~LiveSource() = default;
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;

  // Resolves the host and binds (udp, rtp) or starts connecting (srt,
  // rtsp). False with `error` when that fails (a failure at run time).
  virtual bool open(std::string& error) = 0;
  // The address a socket was bound to (with the port chosen for port 0);
  // empty for a source that connects or listens through libavformat.
  virtual std::string where() const = 0;

  // The next unit if one has arrived; never waits.
  virtual Take take(std::vector<unsigned char>& unit) = 0;
  // Signalled while a unit may be waiting (for waitForAny).
  virtual LiveWaitHandle readyHandle() const = 0;
  // When take() may give a unit though readyHandle() stays quiet (rtp: the
  // end of a jitter wait); Clock::time_point::max() when never.
  virtual Clock::time_point due() const { return Clock::time_point::max(); }

  // Why the first connection failed (srt, rtsp); no unit comes after it.
  // Empty otherwise.
  virtual std::string failure() const { return {}; }
  // Why the last connection ended (srt, rtsp); empty while connected.
  virtual std::string lastLoss() const { return {}; }
  // Something to tell the user once, e.g. that a source is waited for
  // (srt, rtsp with reconnecting); empty when there is nothing new.
  virtual std::string takeNotice() { return {}; }

  // Waits up to `timeoutMs` for a unit, then takes it.
  Take receive(std::vector<unsigned char>& unit, int timeoutMs);

  virtual LiveStats stats() const { return m_stats; }
  const LiveUrl& url() const { return m_url; }
  // Seconds since the last unit (or since open when none came yet).
  double secondsSilent(Clock::time_point now) const;

 protected:
  explicit LiveSource(LiveUrl url) : m_url(std::move(url)) {}
  // Counts a unit handed out and the time it came.
  void counted(std::size_t bytes);
  void markOpened() { m_lastData = Clock::now(); }

  LiveUrl m_url;
  LiveStats m_stats;

 private:
  Clock::time_point m_lastData{};
};

// Whether this build can receive `url` at all: srt and rtsp go through
// libavformat's protocols, which a build of FFmpeg may lack (the Windows
// one has no SRT). False with `error` saying so.
bool liveSchemeAvailable(const LiveUrl& url, std::string& error);

// Waits up to `timeoutMs` until one of `sources` may have a unit.
void waitForAny(const std::vector<LiveSource*>& sources, int timeoutMs);

// Received bit rate over the last second or so, sampled by the caller.
class BitRate {
 public:
  // Adds a sample of the total byte count; returns the rate in bit/s.
  double sample(std::uint64_t bytes, LiveSource::Clock::time_point now);
  double value() const { return m_rate; }

 private:
  bool m_started = false;
  std::uint64_t m_bytes = 0;
  LiveSource::Clock::time_point m_at{};
  double m_rate = 0.0;
};

}  // namespace qvplay

#endif  // QVPLAY_LIVE_SOURCE_H
