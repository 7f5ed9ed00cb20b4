// CQVWriteLog: formats a record once and hands it to the test sink and to
// the file named by QV_LOG_FILE.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/qv_common.h"
#include "host/qv_common_testing.h"

namespace {

// The sink is called with this mutex held, so that once qvSetLogSink()
// returns no call into the previous sink is in progress. A sink therefore
// must not log or change the sink itself.
std::mutex g_sinkMutex;
QvLogSinkFn g_sink = nullptr;
void* g_sinkContext = nullptr;

// The log file; QV_LOG_FILE is read at every record so a process may point
// it elsewhere between records.
std::mutex g_fileMutex;
std::FILE* g_file = nullptr;
std::string g_fileName;

std::string formatMessage(const char* format, va_list ap) {
  if (format == nullptr) return std::string();
  char small[512];
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  std::string out;
  if (n < 0) {
    out.clear();
  } else if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

void writeToFile(const QvLogRecord& record) {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  const char* name = std::getenv("QV_LOG_FILE");
  if (name == nullptr || *name == '\0') {
    if (g_file != nullptr) {
      std::fclose(g_file);
      g_file = nullptr;
      g_fileName.clear();
    }
    return;
  }
  if (g_file == nullptr || g_fileName != name) {
    if (g_file != nullptr) std::fclose(g_file);
    g_fileName = name;
    g_file = std::fopen(name, "ab");  // binary: lines end in \n on every platform
    if (g_file == nullptr) {
      g_fileName.clear();
      return;
    }
  }
  std::fprintf(g_file, "%d\t%lu\t0x%lX\t%s\t%lu\t%s\n", record.level, record.code, record.module,
               record.file.c_str(), record.line, record.message.c_str());
  std::fflush(g_file);
}

}  // namespace

void qvSetLogSink(QvLogSinkFn sink, void* context) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = sink;
  g_sinkContext = context;
}

void CQVWriteLog::writeLog(tagQvLogLevel level, unsigned long code, unsigned long module,
                           const char* file, unsigned long line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // A log line never fails its caller: when memory runs out it is lost.
  try {
    QvLogRecord record;
    record.level = static_cast<int>(level);
    record.code = code;
    record.module = module;
    record.file = file != nullptr ? file : "";
    record.line = line;
    record.message = formatMessage(format, ap);
    {
      std::lock_guard<std::mutex> lock(g_sinkMutex);
      if (g_sink != nullptr) g_sink(record, g_sinkContext);
    }
    writeToFile(record);
  } catch (...) {
  }
  va_end(ap);
}
