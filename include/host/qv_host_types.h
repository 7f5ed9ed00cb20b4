// Records, enumerations and callback types of the host player framework.
// A host and every plug-in compile against this header; it depends on
// nothing of any plug-in.
#ifndef QV_HOST_TYPES_H
#define QV_HOST_TYPES_H

#include <cstddef>
#include <cstdint>
#include <string>

// Calling convention of the platform's own API: callee cleans the stack on
// 32-bit Windows, the default elsewhere.
#if defined(_WIN32) && !defined(_WIN64)
#define QV_STDCALL __stdcall
#else
#define QV_STDCALL
#endif

// A window handle, a pointer, a callback user value and a frame-record word
// are 32 bits on the original 32-bit target and pointer-sized elsewhere.
typedef std::uintptr_t QvWindowHandle;
typedef std::uintptr_t QvUserValue;
typedef std::uintptr_t QvFrameWord;

enum tagQvLogLevel {
  QV_LOG_DELETED = 1,   // an object was deleted
  QV_LOG_PROGRESS = 2,  // begin and end of library calls, timers, series
  QV_LOG_WARNING = 3,
  QV_LOG_ERROR = 4,
  QV_LOG_MODE = 5,  // a request that does not suit the port's mode
};

// Fixed underlying type: a host may pass values outside the list, which the
// receiver must be able to read and refuse.
enum tagPictureFormat : std::int32_t {
  QV_PICTURE_BMP = 0,
  QV_PICTURE_JPEG = 1,
};

enum tagMediaDataFormat : std::int32_t {
  QV_MEDIA_DATA_RAW = 0,
};

// One packet of a live stream as the host hands it to a splitter. The data
// belongs to the host and lives for the duration of the call it is passed to.
class CPacketData {
 public:
  CPacketData() = default;
  CPacketData(const unsigned char* data, std::uint32_t length) : m_data(data), m_length(length) {}

  const unsigned char* m_data = nullptr;  // packet bytes
  std::uint32_t m_length = 0;             // number of bytes at m_data
  std::uint32_t m_type = 0;               // host's packet type; plug-ins may ignore it
  std::int64_t m_timestamp = 0;           // host's receive time in ms; plug-ins may ignore it
};

// The host's templet record for one filter. Plug-ins read the three strings
// at its end; the members before them are the host's own.
class CTempletFilterInfo {
 public:
  std::string filterName;  // the host's name of the filter entry
  std::uint32_t filterType = 0;
  std::uint32_t reserved = 0;
  std::string decoderTag;  // library sub-directory and sharing key
  std::string basePath;    // directory holding the ThirdPart tree, used unchanged
  std::string dllName;     // library file name inside the tag's directory
};

// Decoded video frame as a host receives it: fourteen words (56 bytes on the
// 32-bit target). Valid only while the receiving callback runs.
struct tagDecodeVideoFrame {
  QvFrameWord word[14];
};

// Receives decoded video frames: (host port, frame, user value, 0).
typedef void(QV_STDCALL* QvDecodeVideoCallback)(std::uint32_t port,
                                                const tagDecodeVideoFrame* frame, QvUserValue user,
                                                std::uint32_t reserved);

// Receives raw stream packets through COutputSourceDataAction; see
// qv_common.h for what each argument carries.
typedef void (*QvOutputSourceCallback)(std::uint32_t channel, const unsigned char* data,
                                       std::uint32_t length, std::uint32_t format,
                                       std::int32_t value, std::int32_t sequence);

// Receives splitter run-time events (the snapshot series'
// QV_SERIES_* codes of qv_result_codes.h).
typedef void (*QvSplitterRunInfoCallback)(std::uint32_t channel, std::uint32_t code,
                                          QvUserValue value);

// Takes one picture for a snapshot action: (channel, format, path) -> code.
typedef unsigned long (*QvSnatchCallback)(unsigned long channel, tagPictureFormat format,
                                          const std::string& path);

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(QvWindowHandle) == 4, "window handles are 32-bit");
static_assert(sizeof(QvUserValue) == 4, "user values are 32-bit");
static_assert(sizeof(tagDecodeVideoFrame) == 56, "frame record is 56 bytes");
#endif

#endif  // QV_HOST_TYPES_H
