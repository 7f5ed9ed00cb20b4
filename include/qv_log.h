// Log helpers shared by the plug-in's source files: every line goes through
// the host's CQVWriteLog with the module number and the subsystem's file name.
#ifndef QV_LOG_H
#define QV_LOG_H

#include <cstdint>

#include "host/qv_common.h"
#include "orva_sys.h"

#define QV_MODULE_ID 0x6000002UL

#define QV_FILE_FILTER "qv_orva_filter"
#define QV_FILE_REGISTRY "common_filter_3rd_mgr"
#define QV_FILE_LOADER "qv_orva_interface"
#define QV_FILE_PROC_MEDIA "common_proc_media"

#define QV_LOG_IN(file, level, code, ...)                                                        \
  CQVWriteLog::writeLog((level), static_cast<unsigned long>(code), QV_MODULE_ID, file, __LINE__, \
                        __VA_ARGS__)

// The adapter's and the exports' lines.
#define FILTER_LOG(level, code, ...) QV_LOG_IN(QV_FILE_FILTER, level, code, __VA_ARGS__)

// "[PortID: %lu]" in a 32-byte buffer, as every port's log line carries it.
class PortTag {
 public:
  explicit PortTag(std::uint32_t port) {
    ORVA_snprintf(m_text, sizeof(m_text), "[PortID: %lu]", static_cast<unsigned long>(port));
    m_text[sizeof(m_text) - 1] = 0;
  }
  const char* c_str() const { return m_text; }

 private:
  char m_text[32];
};

#endif  // QV_LOG_H
