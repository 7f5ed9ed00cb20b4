// Services of the host framework's common library qv_common: logging,
// directory creation and the two ready-made actions that filters use.
// Thread-safe unless a method says otherwise.
#ifndef QV_COMMON_H
#define QV_COMMON_H

#include <cstdint>
#include <string>

#include "host/qv_host_types.h"
// The actions below answer with QV_SNATCH_NO_CAPACITY, QV_SNATCH_RETRY and
// QV_SNATCH_IGNORE among others.
#include "host/qv_result_codes.h"

#if defined(_WIN32)
#if defined(QV_COMMON_BUILD)
#define QV_COMMON_API __declspec(dllexport)
#else
#define QV_COMMON_API __declspec(dllimport)
#endif
#else
#define QV_COMMON_API __attribute__((visibility("default")))
#endif

class QV_COMMON_API CQVWriteLog {
 public:
  // Writes one record. `format` is printf-style. When the environment
  // variable QV_LOG_FILE names a file, the record is appended to it as one
  // line: level, code, module as 0x%X, file, line, message, tab-separated,
  // flushed at once. Records also go to the sink of qv_common_testing.h.
  static void writeLog(tagQvLogLevel level, unsigned long code, unsigned long module,
                       const char* file, unsigned long line, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 6, 7)))
#endif
      ;
};

class QV_COMMON_API CQVSystem {
 public:
  // Makes `path` and every missing parent (either separator). Returns 0
  // when the directory exists and is writable, else the system's error code.
  static unsigned long createDir(const char* path);
};

// Takes pictures of one channel by calling a snatch callback.
//
// Paths: the first picture after init() goes to the path as given; each
// later one gets "_N" (N = 2, 3, ...) before the extension, so a series of
// "d/p.jpg" writes d/p.jpg, d/p_2.jpg, d/p_3.jpg, ... A number is used up
// only by a picture taken: after a failed attempt the next one retries it.
//
// action() result:
//   0      the callback took the picture;
//   QV_SNATCH_NO_CAPACITY  the picture's file system has less than 1 MiB
//          free (checked before the callback is called, which is then not
//          called);
//   QV_SNATCH_RETRY  the callback answered QV_PICTURE_NOT_TAKEN: the picture
//          could not be taken now (for example the library has no frame
//          yet) and may be next time;
//   QV_SNATCH_IGNORE  run before init() or after release(): the owner does
//          not want it;
//   other  the callback's code, unchanged.
// A copy keeps its own picture number. Not thread-safe: one thread per copy.
class QV_COMMON_API CDirectCatchSnatchAction {
 public:
  CDirectCatchSnatchAction(unsigned long channel, const std::string& path, tagPictureFormat format,
                           QvSnatchCallback callback);

  unsigned long init();
  unsigned long action();
  void release() const;
  unsigned long getChannelID() const;

  // Path that the next action() hands to the callback.
  std::string nextPath() const;

 private:
  unsigned long m_channel;
  std::string m_path;
  tagPictureFormat m_format;
  QvSnatchCallback m_callback;
  unsigned long m_taken = 0;     // pictures handed out since init()
  mutable bool m_ready = false;  // between init() and release(); release() is const
};

// Hands stream packets of one channel to the host's output callback. Each
// action() calls it with:
//   channel  the channel the action was built with (the host's port);
//   data     the packet's bytes, valid during the call only;
//   length   the packet's length in bytes;
//   format   the tagMediaDataFormat the action was built with;
//   value    the value the action was built with (the host's own);
//   sequence number of the packet through this action, starting at 0.
// The tag is kept for the host (tag()); it does not reach the callback.
class QV_COMMON_API COutputSourceDataAction {
 public:
  COutputSourceDataAction(unsigned long channel, QvOutputSourceCallback callback,
                          tagMediaDataFormat format, const std::string& tag, long value);

  // 0 when ready; 2 without a callback.
  unsigned long init() const;
  unsigned long action(const CPacketData& packet);
  void release() const;
  const std::string& tag() const { return m_tag; }

 private:
  unsigned long m_channel;
  QvOutputSourceCallback m_callback;
  tagMediaDataFormat m_format;
  std::string m_tag;
  long m_value;
  std::int32_t m_sequence = 0;
};

#endif  // QV_COMMON_H
