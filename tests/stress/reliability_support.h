// Shared by the reliability suites (stress, faults, hostile input, memcheck
// host): a watchdog that turns a hang into a failure with every thread's
// stack, thread counting, a log sink that counts instead of storing, and the
// media and templets the reference playback library runs on.
#ifndef RELIABILITY_SUPPORT_H
#define RELIABILITY_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/qv_common_testing.h"
#include "host/qv_host_types.h"

namespace qvrel {

// Ends the process with status 124 when it is not disarmed within `limit`,
// after printing the stacks of all threads (gdb, else eu-stack). A test that
// deadlocks fails with the evidence instead of running into ctest's timeout.
// The watchdog's own thread exists from construction to destruction.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what);
  ~Watchdog();  // disarms
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void run();

  const std::chrono::seconds m_limit;
  const std::string m_what;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_disarmed = false;
  std::thread m_thread;
};

// Prints the stacks of every thread of this process to stderr.
void dumpAllStacks();

// Threads of this process now (/proc/self/task), and their names for a
// failure message.
int threadCount();
// The count to compare against later: first starts and joins one thread, so
// that runtime helpers started lazily with a process's first thread (the
// thread sanitizer's) already exist.
int baselineThreadCount();
std::string threadNames();

// Waits until the thread count falls to `count` (threads that were told to
// end may take a moment to leave the task list); returns the last count.
int waitForThreadCount(int count, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fresh directory under the system's temp directory, removed with its
// contents at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qvrel");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Counts every log record by level and by source file without keeping the
// records, and keeps (up to a bound) those that `keep` selects. Replaces any
// other sink while it lives.
class CountingLog {
 public:
  using Predicate = std::function<bool(const QvLogRecord&)>;
  explicit CountingLog(Predicate keep = nullptr, std::size_t maxKept = 200);
  ~CountingLog();
  CountingLog(const CountingLog&) = delete;
  CountingLog& operator=(const CountingLog&) = delete;

  std::size_t total() const;
  // Records whose message contains `text`.
  std::size_t containing(const std::string& text) const;
  std::size_t byFileLevel(const std::string& file, int level) const;
  std::vector<QvLogRecord> kept() const;
  // Substrings whose occurrences are counted (set before the run).
  void countText(const std::string& text);

 private:
  static void sink(const QvLogRecord& record, void* self);
  Predicate m_keep;
  std::size_t m_maxKept;
  mutable std::mutex m_mutex;
  std::size_t m_total = 0;
  std::map<std::string, std::size_t> m_byFileLevel;
  std::map<std::string, std::size_t> m_texts;
  std::vector<QvLogRecord> m_kept;
};

// Test media for the reference library, made once with the ffmpeg command
// (cached beside the test root; concurrent suites share the files).
enum class Media { kMp4, kTs };
const std::string& mediaPath(Media media);
std::vector<unsigned char> readFile(const std::string& path);

// Templet record for the reference library's tag.
CTempletFilterInfo referenceTemplet();
// Path of the reference library inside the test tree.
std::string referenceLibraryPath();

// Keeps FFmpeg's codec library and SDL2 (and what they load) in the process
// for good, as in a host that links them itself. They make one-time
// allocations that nothing frees (GLib's type system under librsvg at load;
// SDL2's audio subsystem at the first sound device until SDL_Quit); once
// unloaded with the reference library those would show as leaks of an
// unknown module, which no suppression can name.
void pinMediaLibraries();

// Seconds of a stress run: QV_STRESS_SECONDS, else `fallback`.
double stressSeconds(double fallback);

}  // namespace qvrel

#endif  // RELIABILITY_SUPPORT_H
