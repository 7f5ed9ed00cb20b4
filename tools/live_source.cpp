// The source interface's own parts: choosing a source by scheme, waiting
// for units, and the received bit rate.
#include "live_source.h"

#include <poll.h>

#include "live_common.h"

namespace qvplay {

std::unique_ptr<LiveSource> LiveSource::create(const LiveUrl& url, bool reconnect,
                                               std::chrono::milliseconds jitter) {
  switch (url.scheme) {
    case LiveScheme::kUdp:
      return makeUdpSource(url);
    case LiveScheme::kRtp:
      return makeRtpSource(url, jitter);
    case LiveScheme::kSrt:
      return makeSrtSource(url, reconnect);
    case LiveScheme::kRtsp:
      return makeRtspSource(url, reconnect);
  }
  return nullptr;
}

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

void waitForAny(const std::vector<LiveSource*>& sources, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(sources.size());
  const LiveSource::Clock::time_point now = LiveSource::Clock::now();
  for (LiveSource* s : sources) {
    fds.push_back(pollfd{s->readyFd(), POLLIN, 0});
    const LiveSource::Clock::time_point due = s->due();
    if (due == LiveSource::Clock::time_point::max()) continue;
    if (due <= now) return;
    // Rounded up, so that the wait does not end just before it is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    if (ms < timeoutMs) timeoutMs = static_cast<int>(ms);
  }
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  (void)r;  // an interrupted wait is a short one
}

double BitRate::sample(std::uint64_t bytes, LiveSource::Clock::time_point now) {
  if (!m_started) {
    m_started = true;
    m_bytes = bytes;
    m_at = now;
    return m_rate;
  }
  double seconds = std::chrono::duration<double>(now - m_at).count();
  if (seconds >= 1.0) {
    m_rate = static_cast<double>(bytes - m_bytes) * 8.0 / seconds;
    m_bytes = bytes;
    m_at = now;
  }
  return m_rate;
}

}  // namespace qvplay
