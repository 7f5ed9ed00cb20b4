/*
 * Feeds one port from a read loop and judges from frames and position when its media has ended. In
 * file mode turn() asks the port to read for itself; in stream mode fetch() takes packets from the
 * source into m_pending and turnStream() pushes each once it is due. Decoded frames reach onFrame,
 * which updates the atomic counters that checkEnd() later reads. The port must be created before
 * anything else is called, and a stream needs openStream() to succeed before its first turn.
 */
#include "port_runner.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "host/qv_result_codes.h"

namespace qvplay {

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// `user` carries the address of the runner's m_frames, given in countFrames(), so the counter has
// to outlive the registration. Each field is atomic by itself; a reader may see the new lastNs
// before the new frame count.
void QV_STDCALL onFrame(std::uint32_t /*port*/, const tagDecodeVideoFrame* /*frame*/,
                        QvUserValue user, std::uint32_t /*reserved*/) {
  auto* counter = reinterpret_cast<FrameCounter*>(user);
  std::int64_t t = nowNs();
  std::int64_t unset = -1;
  // The exchange succeeds only while firstNs still holds -1, so later frames leave the first time
  // alone.
  counter->firstNs.compare_exchange_strong(unset, t, std::memory_order_relaxed);
  counter->lastNs.store(t, std::memory_order_relaxed);
  counter->frames.fetch_add(1, std::memory_order_relaxed);
}

// Pushes at most this many packets per turn, so that a caller keeps
// answering keys while a fast stream pours in.
constexpr int kMaxPacketsPerTurn = 64;
// How long a turn waits for a live source's next packet, so that keys and
// timed actions keep their pace while it is silent.
constexpr int kLiveWaitMs = 10;

}  // namespace

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

PortRunner::PortRunner(Mode mode, std::string file, LogWatch& log)
    : m_mode(mode), m_file(std::move(file)), m_log(log) {}

PortRunner::~PortRunner() { m_port.release(); }

bool PortRunner::create(PluginModule& module, std::uint32_t number, const std::string& filterName,
                        std::string& error) {
  return m_port.create(module, number, filterName, error);
}

void PortRunner::configure(const std::string& basePath, const std::string& tag,
                           const std::string& dll, QvWindowHandle window) {
  CTempletFilterInfo info;
  info.filterName = m_port.source->getFilterName();
  info.decoderTag = tag;
  info.basePath = basePath;
  info.dllName = dll;
  m_port.templet->setTempletFilterInfo(info);
  m_port.render->setPlayWnd(window, 0);
  if (m_mode == Mode::kFile) m_port.source->setLocalAddr(m_file, 0);
}

// turnStream() uses m_source without testing it, so a stream must not be turned after this has
// returned false.
bool PortRunner::openStream(const StreamPacing& pacing, std::string& error) {
  m_source = openPacketSource(m_file, pacing, error);
  return m_source != nullptr;
}

namespace {
// How the plug-in logs the reference library's ORVA_REF_ERR_NO_MEMORY.
constexpr const char kNoMemoryCode[] = "error code is 22";
}  // namespace

// Both callers set the log mark just before the failing call, so the explanation appended here
// covers what was logged from that call on.
void PortRunner::fail(const std::string& what, std::uint32_t code) {
  m_failure = (libraryOutOfMemory() ? "out of memory: " : "") + what + " (code " +
              std::to_string(code) + ")" + m_log.explainSinceMark();
}

bool PortRunner::libraryOutOfMemory() const {
  const std::string tag = "[PortID: " + std::to_string(m_port.number()) + "]";
  for (const std::string& message : m_log.messages()) {
    const std::size_t at = message.find(kNoMemoryCode);
    if (at == std::string::npos || message.find(tag) == std::string::npos) continue;
    // sizeof counts the terminating zero, hence the -1: the text has 16 characters, so a match at
    // 10 gives 26. The character there must not be a digit, or "error code is 221" would pass as
    // code 22.
    const std::size_t after = at + sizeof kNoMemoryCode - 1;
    if (after >= message.size() || message[after] < '0' || message[after] > '9') return true;
  }
  return false;
}

// A nonzero result from the query means it worked, and then the log is not consulted at all.
bool PortRunner::stoppedForMemory() {
  std::uint32_t lost = 0, total = 0;
  if (m_port.getSplitterInfo == nullptr ||
      m_port.getSplitterInfo->getLostPacketRate(&lost, &total) == 0) {
    return false;
  }
  return libraryOutOfMemory();
}

int PortRunner::turn() {
  if (failed()) return 10;
  if (m_mode == Mode::kStream) return turnStream();
  if (!m_started) m_log.mark();
  // The plug-in paces this loop itself (15 ms per call).
  std::uint32_t r = m_port.source->readDataPacket(0);
  // Just the call that starts the play is judged; once m_started is set, later results are not
  // examined here.
  if (!m_started) {
    if (r == QV_NO_PACKET_DELIVERED) {
      m_started = true;
      m_startTime = Clock::now();
    } else {
      fail("file play of " + m_file + " did not start", r);
    }
  }
  return 0;
}

// Fills m_pending and m_pendingDue, so it may be called only when no packet is waiting. After the
// end it returns early, which keeps m_inputDoneAt at the moment the end was first seen.
bool PortRunner::fetch(Clock::time_point now) {
  if (m_inputDone) return false;
  switch (m_source->next(m_pending, m_pendingDue)) {
    case PacketSource::Next::kPacket:
      if (!m_epochSet) {
        // Due times count from the first packet.
        m_epochSet = true;
        m_streamEpoch = now;
      }
      return true;
    case PacketSource::Next::kNotYet:
      return false;
    case PacketSource::Next::kEnd:
      m_inputDone = true;
      m_inputDoneAt = now;
      m_inputFailure = m_source->failure();
      return false;
  }
  return false;
}

int PortRunner::turnStream() {
  Clock::time_point now = Clock::now();
  if (!m_havePending) m_havePending = fetch(now);
  if (!m_havePending && !m_inputDone) {
    m_source->waitForPacket(kLiveWaitMs);
    // The wait took time, so the clock is read again: a first packet fetched now sets the stream
    // epoch from this value.
    now = Clock::now();
    m_havePending = fetch(now);
  }
  for (int i = 0; i < kMaxPacketsPerTurn && m_havePending; ++i) {
    double t = secondsBetween(m_streamEpoch, now);
    if (m_pendingDue > t) {
      double wait = (m_pendingDue - t) * 1000.0;
      // Waits between 1 and 10 ms: a packet due at 2.504 s when t is 2.500 gives 4, one due a
      // second later gives 10 and is looked at again next turn.
      return static_cast<int>(std::min(10.0, std::max(1.0, wait)));
    }
    if (!m_started) m_log.mark();
    CPacketData packet(m_pending.data(), static_cast<std::uint32_t>(m_pending.size()));
    std::int32_t out = 0;
    std::uint32_t r = m_port.splitter->onceParse(packet, &out, 0);
    if (!m_started) {
      if (r != QV_PACKET_TAKEN) {
        fail("stream play of " + m_file + " did not start", r);
        return 10;
      }
      m_started = true;
      m_startTime = Clock::now();
    }
    m_pushedBytes += m_pending.size();
    ++m_pushedPackets;
    // m_pending is replaced only after onceParse has returned, as the packet was built on its
    // bytes.
    m_havePending = fetch(Clock::now());
  }
  // A packet still waiting here means the per-turn limit was reached, so the caller should come
  // back at once.
  if (m_havePending) return 0;
  return m_inputDone ? 10 : 1;
}

std::uint32_t PortRunner::countFrames() {
  std::uint32_t r = m_port.decodeOutput->setOutputDecodeVideoData(
      &onFrame, reinterpret_cast<QvUserValue>(&m_frames));
  m_framesCounted = r == 0;
  // Time before the registration must not count as a silence of frames.
  m_endWatchFrom = Clock::now();
  return r;
}

void PortRunner::resetFrameCount() {
  constexpr auto kQuiet = std::chrono::milliseconds(100);
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(1);
  std::uint64_t seen = m_frames.frames.load();
  // Each new frame restarts the 100 ms window: one seen at 60 ms moves the earliest exit to about
  // 160 ms. The call blocks its thread until then, or for about a second if frames keep coming.
  for (Clock::time_point since = Clock::now(); Clock::now() - since < kQuiet;) {
    if (Clock::now() > giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t now = m_frames.frames.load();
    if (now != seen) {
      seen = now;
      since = Clock::now();
    }
  }
  m_frames.frames.store(0);
  m_frames.firstNs.store(-1);
  m_frames.lastNs.store(-1);
}

// Measures from the later of the last frame and the end watch's start. With a last frame at 12 s
// and a restart at 20 s, the result at 21 s is 1, not 9.
double PortRunner::secondsSinceLastFrame(Clock::time_point now) const {
  std::int64_t last = m_frames.lastNs.load(std::memory_order_relaxed);
  Clock::time_point from = m_endWatchFrom;
  if (last >= 0) {
    Clock::time_point at{
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(last))};
    if (at > from) from = at;
  }
  return secondsBetween(from, now);
}

bool PortRunner::pollPosition(Clock::time_point now) {
  if (!m_started) return false;
  if (secondsBetween(m_lastPositionPoll, now) < 0.2) return m_positionKnown;
  m_lastPositionPoll = now;
  std::string text;
  if (m_port.media->getPlayPos(text) != 0) return m_positionKnown;
  int pos = std::atoi(text.c_str());
  if (!m_positionKnown || pos != m_position) {
    // Only a step of exactly one percent is timed; a jump such as 40 to 70 says nothing about how
    // long a percent lasts.
    if (m_positionKnown && pos == m_position + 1) {
      m_percentSeconds = secondsBetween(m_positionChangedAt, now);
    }
    m_positionChangedAt = now;
  }
  m_position = pos;
  m_positionKnown = true;
  return true;
}

void PortRunner::restartEndWatch(Clock::time_point now) {
  m_endWatchFrom = now;
  m_positionChangedAt = now;
}

PortRunner::End PortRunner::checkEnd(Clock::time_point now, bool paused) {
  if (!m_started || paused) return End::kNo;
  // A source waited for through every outage ends only when the run does.
  if (m_source && m_source->waitsForever()) return End::kNo;
  const double sinceStart = secondsBetween(m_startTime, now);
  if (m_framesCounted) {
    const double quiet = secondsSinceLastFrame(now);
    if (m_frames.frames.load(std::memory_order_relaxed) == 0) {
      // A file without video still moves its position, which tells the end.
      const bool soundOnly = m_mode == Mode::kFile && m_positionKnown && m_position > 0;
      if (!soundOnly) return sinceStart > 10.0 ? End::kNoFrames : End::kNo;
      return fileEndByPosition(now);
    }
    if (m_mode == Mode::kStream) {
      if (m_source->idle(now)) {
        // A silent live source: the stall watch starts again with its data.
        m_endWatchFrom = now;
        return End::kNo;
      }
      // Packets may still be queued when the input ends, so frames must also have stopped for a
      // second.
      if (m_inputDone && quiet >= 1.0 && secondsBetween(m_inputDoneAt, now) >= 0.5) {
        return End::kPlayedOut;
      }
      return quiet >= 5.0 && !m_inputDone ? End::kStalled : End::kNo;
    }
    // The last frame's time lies one frame before the end: a short clip
    // ends at 96-98 %.
    if (m_positionKnown && m_position >= 95 && quiet >= 1.0) return End::kPlayedOut;
    if (quiet >= 5.0) return End::kStalled;
    return End::kNo;
  }
  // Without frames only the position tells.
  if (m_mode == Mode::kStream) {
    return m_inputDone && secondsBetween(m_inputDoneAt, now) >= 2.0 ? End::kPlayedOut : End::kNo;
  }
  return fileEndByPosition(now);
}

PortRunner::End PortRunner::fileEndByPosition(Clock::time_point now) const {
  const double still = secondsBetween(std::max(m_positionChangedAt, m_endWatchFrom), now);
  // A long file moves one percent in many seconds: wait for several of them.
  if (m_positionKnown && m_position >= 95 && still >= std::max(2.0, 3.0 * m_percentSeconds)) {
    return End::kPlayedOut;
  }
  return still >= std::max(15.0, 10.0 * m_percentSeconds) ? End::kStalled : End::kNo;
}

}  // namespace qvplay
