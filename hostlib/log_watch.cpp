/*
 * Log records enter through the static sink callback, which finds its watch through the registered
 * pointer, filters by level and appends under the mutex. Readers get copies, so later records or
 * trimming cannot disturb a result. The mark is an index into the same vector, so trimming and
 * clearing adjust it too.
 */
#include "hostlib/log_watch.h"

namespace qvhost {

LogWatch::LogWatch(int level, std::size_t keep) : m_level(level), m_keep(keep) {
  qvSetLogSink(&LogWatch::sink, this);
}

LogWatch::~LogWatch() { qvSetLogSink(nullptr, nullptr); }

void LogWatch::sink(const QvLogRecord& record, void* self) {
  auto* watch = static_cast<LogWatch*>(self);
  // m_level is const, so this test needs no lock.
  if (watch->m_level != kEveryLevel && record.level != watch->m_level) return;
  std::lock_guard<std::mutex> lock(watch->m_mutex);
  if (watch->m_keep != 0 && watch->m_records.size() >= watch->m_keep) {
    const std::size_t drop = watch->m_keep / 2;
    watch->m_records.erase(watch->m_records.begin(),
                           watch->m_records.begin() + static_cast<std::ptrdiff_t>(drop));
    // Shifts the mark with the erased front so it still points at the same record. With keep 8 and
    // 8 records, 4 go: mark 6 becomes 2, mark 3 becomes 0.
    watch->m_mark = watch->m_mark > drop ? watch->m_mark - drop : 0;
  }
  watch->m_records.push_back(record);
}

std::vector<QvLogRecord> LogWatch::records() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

void LogWatch::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
  m_mark = 0;
}

std::vector<QvLogRecord> LogWatch::withMessage(const std::string& message) const {
  std::vector<QvLogRecord> out;
  // Walks a copy; records() locks the non-recursive mutex itself, so it must not be held here.
  for (const QvLogRecord& r : records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

bool LogWatch::has(int level, unsigned long code, const std::string& file,
                   const std::string& message) const {
  for (const QvLogRecord& r : records()) {
    if (r.level == level && r.code == code && r.file == file && r.message == message) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> LogWatch::messages() const {
  std::vector<std::string> out;
  for (const QvLogRecord& r : records()) out.push_back(r.message);
  return out;
}

void LogWatch::mark() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mark = m_records.size();
}

std::vector<std::string> LogWatch::messagesSinceMark(std::size_t max) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  std::size_t first = m_mark;
  // The mark never exceeds the size, so the unsigned subtraction cannot wrap. Mark 3, 10 records
  // and max 4 give first = 6.
  if (m_records.size() - first > max) first = m_records.size() - max;
  for (std::size_t i = first; i < m_records.size(); ++i) out.push_back(m_records[i].message);
  return out;
}

std::string LogWatch::explainSinceMark() const {
  std::string text;
  for (const std::string& line : messagesSinceMark()) text += "\n  plug-in: " + line;
  return text;
}

}  // namespace qvhost
