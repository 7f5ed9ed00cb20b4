// Test seams of qv_common: an in-process log sink and fault injection for
// the actions. For the project's own tests and tools, not for hosts.
#ifndef QV_COMMON_TESTING_H
#define QV_COMMON_TESTING_H

#include <string>

#include "host/qv_common.h"

struct QvLogRecord {
  int level;
  unsigned long code;
  unsigned long module;
  std::string file;
  unsigned long line;
  std::string message;  // formatted
};

// Receives every record on the thread that wrote it; null removes the sink.
typedef void (*QvLogSinkFn)(const QvLogRecord& record, void* context);
QV_COMMON_API void qvSetLogSink(QvLogSinkFn sink, void* context);

// Makes COutputSourceDataAction::init() return `code` (0 restores normal).
QV_COMMON_API void qvSetOutputActionInitResult(unsigned long code);

// Makes CDirectCatchSnatchAction::init() return `code` (0 restores normal).
QV_COMMON_API void qvSetSnatchActionInitResult(unsigned long code);

// Free bytes below which CDirectCatchSnatchAction answers
// QV_SNATCH_NO_CAPACITY (default 1 MiB).
QV_COMMON_API void qvSetSnatchMinFreeBytes(unsigned long long bytes);

#endif  // QV_COMMON_TESTING_H
