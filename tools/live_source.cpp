// The source interface's own parts: choosing a source by scheme and the
// received bit rate (waiting for units is the platform's, live_socket_*).
#include "live_source.h"

#include "live_common.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qvplay {

// `reconnect` reaches only srt and rtsp, `jitter` only udp and rtp; for the other schemes the
// argument has no effect.
std::unique_ptr<LiveSource> LiveSource::create(const LiveUrl& url, bool reconnect,
                                               std::chrono::milliseconds jitter) {
  switch (url.scheme) {
    case LiveScheme::kUdp:
      return makeUdpSource(url, jitter);
    case LiveScheme::kRtp:
      return makeRtpSource(url, jitter);
    case LiveScheme::kSrt:
      return makeSrtSource(url, reconnect);
    case LiveScheme::kRtsp:
      return makeRtspSource(url, reconnect);
  }
  return nullptr;
}

// Tries take() before and after a single wait, so a unit already there costs no wait, and kNone
// can come back before `timeoutMs` is over: a wake-up may bring only a datagram that the source
// holds back or drops.
LiveSource::Take LiveSource::receive(std::vector<unsigned char>& unit, int timeoutMs) {
  Take t = take(unit);
  if (t == Take::kUnit || timeoutMs <= 0) return t;
  waitForAny({this}, timeoutMs);
  return take(unit);
}

double LiveSource::secondsSilent(Clock::time_point now) const {
  return std::chrono::duration<double>(now - m_lastData).count();
}

void LiveSource::counted(std::size_t bytes) {
  m_stats.bytes += bytes;
  ++m_stats.units;
  m_lastData = Clock::now();
}

bool liveSchemeAvailable(const LiveUrl& url, std::string& error) {
  switch (url.scheme) {
    case LiveScheme::kUdp:
    case LiveScheme::kRtp:
      return true;  // our own sockets
    case LiveScheme::kSrt:
      if (avio_find_protocol_name(url.text.c_str()) != nullptr) return true;
      error = "cannot receive " + url.text +
              ": this build's FFmpeg has no SRT protocol (udp, rtp and rtsp work)";
      return false;
    case LiveScheme::kRtsp:
      if (av_find_input_format("rtsp") != nullptr) return true;
      error = "cannot receive " + url.text + ": this build's FFmpeg has no RTSP client";
      return false;
  }
  return false;
}

// Waits for the shortest of `timeoutMs` and the sources' due() times, since the end of a jitter
// wait sets no handle. With 500 ms asked and a source due in 30.2 ms, the wait is 31 ms.
void waitForAny(const std::vector<LiveSource*>& sources, int timeoutMs) {
  std::vector<LiveWaitHandle> handles;
  handles.reserve(sources.size());
  const LiveSource::Clock::time_point now = LiveSource::Clock::now();
  for (LiveSource* s : sources) {
    handles.push_back(s->readyHandle());
    const LiveSource::Clock::time_point due = s->due();
    if (due == LiveSource::Clock::time_point::max()) continue;
    if (due <= now) return;
    // Rounded up, so that the wait does not end just before it is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    if (ms < timeoutMs) timeoutMs = static_cast<int>(ms);
  }
  waitForReady(handles, timeoutMs);
}

// The first call only sets the baseline and returns 0. `bytes` has to be a running total that does
// not shrink, as the unsigned difference would wrap.
double BitRate::sample(std::uint64_t bytes, LiveSource::Clock::time_point now) {
  if (!m_started) {
    m_started = true;
    m_bytes = bytes;
    m_at = now;
    return m_rate;
  }
  double seconds = std::chrono::duration<double>(now - m_at).count();
  // Calls less than a second after the baseline return the old rate and leave the baseline alone,
  // so short intervals add up: 250000 bytes over 2 s give 1000000 bit/s.
  if (seconds >= 1.0) {
    m_rate = static_cast<double>(bytes - m_bytes) * 8.0 / seconds;
    m_bytes = bytes;
    m_at = now;
  }
  return m_rate;
}

}  // namespace qvplay
