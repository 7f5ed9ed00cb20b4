/*
 * Turns system and FFmpeg error codes into text, and runs the cycle of connecting, reading and
 * reconnecting on a thread of the source's own. open() starts readLoop, which drives the
 * subclass's connect, readSome and disconnect; deliver() queues their units and take() hands them
 * out in order. The ready signal changes under the same mutex as the queue, so the two agree.
 * stopThread() must run while the subclass is still whole, because the loop calls its virtual
 * methods.
 */
#include "live_common.h"

#include <cctype>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace qvplay {

namespace {

// Units a reader thread keeps for a caller that falls behind (about 10 MB).
constexpr std::size_t kMaxQueuedUnits = 8192;
constexpr int kReconnectPauseMs = 300;

}  // namespace

std::string errnoText(int error) { return std::strerror(error); }

std::string avText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof text);
  return text;
}

std::string avReason(int error) {
  std::string text = avText(error);
  // tolower is undefined for negative values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool ThreadedSource::open(std::string& error) {
  // A name that does not resolve is told here, not as a library's error.
  if (!m_url.host.empty()) {
    addrinfo* list = nullptr;
    if (!resolve(m_url, SocketKind::kStream, false, list, error)) return false;
    freeResolved(list);
  }
  // The signal has to exist before the thread does, as deliver() sets it from there.
  if (!m_ready.open(error)) return false;
  markOpened();
  m_thread = std::thread([this] { readLoop(); });
  return true;
}

LiveSource::Take ThreadedSource::take(std::vector<unsigned char>& unit) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_queue.empty()) return Take::kNone;
  // Swapping hands over the unit's storage without copying; the caller's old bytes go away with
  // the popped element.
  unit.swap(m_queue.front());
  m_queue.pop_front();
  if (m_queue.empty()) m_ready.clear();
  counted(unit.size());
  return Take::kUnit;
}

std::string ThreadedSource::failure() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failure;
}

std::string ThreadedSource::lastLoss() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastLoss;
}

std::string ThreadedSource::takeNotice() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string notice;
  notice.swap(m_notice);
  return notice;
}

std::string ThreadedSource::waitingNotice(const std::string& error,
                                          const std::string& reason) const {
  (void)error;
  return "waiting for " + m_url.text + " (" + reason + ")";
}

LiveStats ThreadedSource::stats() const {
  LiveStats s = m_stats;
  std::lock_guard<std::mutex> lock(m_mutex);
  s.connects = m_connects;
  s.overflow = m_overflow;
  return s;
}

void ThreadedSource::deliver(const unsigned char* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // When the queue is full the newest unit is dropped and counted, and the older ones stay in
  // order.
  if (m_queue.size() >= kMaxQueuedUnits) {
    ++m_overflow;
    return;
  }
  m_queue.emplace_back(data, data + size);
  m_ready.set();
}

void ThreadedSource::stopThread() {
  m_stop = true;
  {
    // Notifying under the mutex means pause() cannot test the flag, find it unset and then miss
    // the wake-up before it sleeps.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
  }
  // Not joinable on a second call or when open() failed. The signal is closed after the join, when
  // deliver() can no longer use it.
  if (m_thread.joinable()) m_thread.join();
  m_ready.close();
}

void ThreadedSource::readLoop() {
  bool everConnected = false;
  bool noticed = false;
  while (!stopping()) {
    std::string error, reason;
    if (!connect(error, reason)) {
      if (stopping()) break;
      if (!m_reconnect) {
        // The only place where failure() can get a text: the other calls of setEnd pass an empty
        // one and record just the loss.
        setEnd(everConnected ? "" : error, reason);
        break;
      }
      setEnd("", reason);
      // Said once: a source that is not there yet, or whose server is
      // down, is retried quietly from then on.
      if (!everConnected && !noticed) {
        noticed = true;
        std::string notice = waitingNotice(error, reason);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notice = notice;
      }
      pause();
      continue;
    }
    everConnected = true;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_connects;
      m_lastLoss.clear();
    }
    std::string why;
    while (!stopping() && readSome(why)) {
    }
    disconnect();
    if (stopping()) break;
    setEnd("", why);
    if (!m_reconnect) break;
    pause();
  }
}

void ThreadedSource::setEnd(const std::string& failure, const std::string& loss) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!failure.empty()) m_failure = failure;
  m_lastLoss = loss.empty() ? "the connection ended" : loss;
}

void ThreadedSource::pause() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait_for(lock, std::chrono::milliseconds(kReconnectPauseMs),
                  [this] { return stopping(); });
}

}  // namespace qvplay
