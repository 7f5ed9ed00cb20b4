// What qvplay's live sources share: socket and libavformat helpers, the
// bound datagram socket of udp and rtp, and the reader thread of srt and
// rtsp. Internal to the sources (live_*.cpp); callers use live_source.h.
#ifndef QVPLAY_LIVE_COMMON_H
#define QVPLAY_LIVE_COMMON_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
}

#include "live_source.h"

struct addrinfo;
struct sockaddr;

namespace qvplay {

constexpr std::size_t kTsUnit = 1316;  // seven TS packets, as a network sender sends them

std::string errnoText(int error);
std::string avText(int error);
// avText starting in lowercase, to stand in a sentence.
std::string avReason(int error);

// The address as "host:port" ("[v6]:port").
std::string addressText(const sockaddr* sa);

enum class SocketKind { kDatagram, kStream };

// Resolves `url`'s host (empty: any local address when `passive`); the
// list is freed with freeaddrinfo.
bool resolve(const LiveUrl& url, SocketKind kind, bool passive, addrinfo*& result,
             std::string& error);
void freeResolved(addrinfo* list);

// The sources of each scheme, made by LiveSource::create.
std::unique_ptr<LiveSource> makeUdpSource(const LiveUrl& url, std::chrono::milliseconds jitter);
std::unique_ptr<LiveSource> makeRtpSource(const LiveUrl& url, std::chrono::milliseconds jitter);
std::unique_ptr<LiveSource> makeSrtSource(const LiveUrl& url, bool reconnect);
std::unique_ptr<LiveSource> makeRtspSource(const LiveUrl& url, bool reconnect);

// udp and rtp: one datagram socket bound to the URL's address (joining its
// group when it is a multicast one), read without waiting; one file per
// platform (live_socket_posix.cpp, live_socket_win32.cpp). Owned by its
// source and used on the source's (the caller's) thread.
class DatagramSocket {
 public:
  DatagramSocket();
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  bool open(const LiveUrl& url, std::string& error);
  LiveWaitHandle readyHandle() const { return m_ready; }
  std::string where() const { return m_where; }

  // One datagram into data(); negative when none is waiting (EAGAIN, or an
  // error ICMP left behind).
  ssize_t receive();
  const unsigned char* data() const { return m_buffer.data(); }
  // When the last datagram received reached the system, on the steady
  // clock: the kernel's own stamp where there is one (Linux), so that a
  // receiver that was kept from running still knows when it came; else
  // when receive() read it.
  std::chrono::steady_clock::time_point arrived() const { return m_arrived; }
  // Datagrams the system dropped for a full socket buffer (SO_RXQ_OVFL;
  // Windows does not tell).
  std::uint64_t systemDrops() const { return m_systemDrops; }

 private:
  bool bindTo(const LiveUrl& url, const addrinfo* ai, std::string& error);
  bool join(const LiveUrl& url, const addrinfo* ai, std::string& error);

  std::intptr_t m_socket = -1;
  LiveWaitHandle m_ready = -1;  // the socket itself, or an event it sets (Windows)
  std::string m_where;
  std::vector<unsigned char> m_buffer;
  std::uint64_t m_systemDrops = 0;
  std::chrono::steady_clock::time_point m_arrived{};
};

// Tells a waiter that units are queued: an eventfd (POSIX) or a
// manual-reset event (Windows). set() and clear() may be called from any
// thread; open() and close() by the owner alone.
class ReadySignal {
 public:
  ReadySignal() = default;
  ~ReadySignal() { close(); }
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  bool open(std::string& error);
  void close();
  void set();
  void clear();
  LiveWaitHandle handle() const { return m_handle; }

 private:
  LiveWaitHandle m_handle = -1;
};

// Waits up to `timeoutMs` until one of `handles` is signalled.
void waitForReady(const std::vector<LiveWaitHandle>& handles, int timeoutMs);

// srt and rtsp: libavformat reads on a thread of the source's own, which
// connects, reads until the connection ends and, when asked to, connects
// again. Units reach the caller through m_queue; m_ready is signalled
// while the queue holds any. Public methods run on the caller's thread;
// connect, readSome and disconnect on the reader thread.
class ThreadedSource : public LiveSource {
 public:
  ThreadedSource(LiveUrl url, bool reconnect)
      : LiveSource(std::move(url)), m_reconnect(reconnect) {}
  ~ThreadedSource() override { stopThread(); }

  bool open(std::string& error) override;
  std::string where() const override { return {}; }
  LiveWaitHandle readyHandle() const override { return m_ready.handle(); }
  Take take(std::vector<unsigned char>& unit) override;
  std::string failure() const override;
  std::string lastLoss() const override;
  std::string takeNotice() override;
  LiveStats stats() const override;

 protected:
  // All three run on the reader thread. connect() blocks until connected
  // (or stopped), or fails with `error` (what a failed run says) and
  // `reason` (why, in a few lowercase words); readSome() delivers units
  // through deliver() and returns false with `why` when the connection has
  // ended.
  virtual bool connect(std::string& error, std::string& reason) = 0;
  virtual bool readSome(std::string& why) = 0;
  virtual void disconnect() = 0;

  void deliver(const unsigned char* data, std::size_t size);
  // What is said once when the first connection fails and reconnecting
  // goes on trying; on the reader thread.
  virtual std::string waitingNotice(const std::string& error, const std::string& reason) const;

  bool stopping() const { return m_stop.load(std::memory_order_relaxed); }
  // For libavformat: ends a blocking call once the source is stopping.
  AVIOInterruptCB interruptCallback() {
    return AVIOInterruptCB{&ThreadedSource::interrupted, this};
  }

  // Subclasses call it first in their destructor, while their members live.
  void stopThread();

 private:
  static int interrupted(void* self) {
    return static_cast<ThreadedSource*>(self)->stopping() ? 1 : 0;
  }
  void readLoop();
  void setEnd(const std::string& failure, const std::string& loss);
  void pause();

  const bool m_reconnect;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  ReadySignal m_ready;

  mutable std::mutex m_mutex;  // guards the fields below
  std::condition_variable m_wake;
  std::deque<std::vector<unsigned char>> m_queue;
  std::string m_failure;
  std::string m_lastLoss;
  std::string m_notice;  // not yet taken
  std::uint32_t m_connects = 0;
  std::uint64_t m_overflow = 0;
};

}  // namespace qvplay

#endif  // QVPLAY_LIVE_COMMON_H
