// What the snapshot suites share: a recorder for the host's splitter
// run-info callback (a plain function, so its state is process-wide), and
// waiting for a condition with a generous deadline instead of sleeping.
#ifndef SNAPSHOT_SUPPORT_H
#define SNAPSHOT_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "host/qv_host_types.h"

namespace qvtest {

// Long enough for a loaded 2-core machine; a passing test never waits it.
constexpr std::chrono::seconds kDeadline{10};

// Polls `done` until it holds or the deadline passes; returns its last value.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct RunInfoNote {
  std::uint32_t channel;
  std::uint32_t code;
  QvUserValue value;
  std::thread::id thread;
};

class RunInfoRecorder {
 public:
  static void callback(std::uint32_t channel, std::uint32_t code, QvUserValue value) {
    std::lock_guard<std::mutex> lock(mutex());
    notes().push_back({channel, code, value, std::this_thread::get_id()});
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    notes().clear();
  }
  static std::vector<RunInfoNote> all() {
    std::lock_guard<std::mutex> lock(mutex());
    return notes();
  }
  static std::vector<std::uint32_t> codes() {
    std::vector<std::uint32_t> out;
    for (const RunInfoNote& n : all()) out.push_back(n.code);
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<RunInfoNote>& notes() {
    static std::vector<RunInfoNote> n;
    return n;
  }
};

}  // namespace qvtest

#endif  // SNAPSHOT_SUPPORT_H
