// The module's log lines as a host sees them, through qv_common's
// in-process log sink: kept for a test to read or for a host to explain a
// failed call with.
#ifndef QV_HOSTLIB_LOG_WATCH_H
#define QV_HOSTLIB_LOG_WATCH_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "host/qv_common_testing.h"

namespace qvhost {

// Installs itself as the process's one log sink for its lifetime (at most
// one watch lives at a time). Records arrive on whichever thread wrote
// them; every method is thread-safe. Not copyable.
class LogWatch {
 public:
  static constexpr int kEveryLevel = -1;

  // Keeps the records of `level` only (every level with kEveryLevel). With
  // `keep` non-zero at most that many: the older half goes when it is
  // full, so that a port failing on every packet cannot grow it forever.
  explicit LogWatch(int level = kEveryLevel, std::size_t keep = 0);
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  std::vector<QvLogRecord> records() const;
  void clear();
  // Records with this message (exact text after formatting).
  std::vector<QvLogRecord> withMessage(const std::string& message) const;
  // True when a record matches all four.
  bool has(int level, unsigned long code, const std::string& file,
           const std::string& message) const;
  // Messages only, in order, for readable failure output.
  std::vector<std::string> messages() const;

  // Remembers where the records stand now.
  void mark();
  // Messages kept since the last mark, oldest first (the last `max`).
  std::vector<std::string> messagesSinceMark(std::size_t max = 4) const;
  // Those messages as lines to append to an error message, each
  // "\n  plug-in: <message>"; empty when there are none.
  std::string explainSinceMark() const;

 private:
  static void sink(const QvLogRecord& record, void* self);

  const int m_level;
  const std::size_t m_keep;
  mutable std::mutex m_mutex;
  std::vector<QvLogRecord> m_records;  // under m_mutex
  std::size_t m_mark = 0;              // under m_mutex: index into m_records
};

}  // namespace qvhost

#endif  // QV_HOSTLIB_LOG_WATCH_H
