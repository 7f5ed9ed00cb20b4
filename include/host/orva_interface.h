// Contract of an outside playback library: its 29 exported functions, the
// table a filter keeps of them, and the decoded-video callback it calls.
// A playback library implements these; a filter reaches it only through the
// table. Nothing here depends on any filter.
#ifndef ORVA_INTERFACE_H
#define ORVA_INTERFACE_H

#include <cstdint>

#include "host/qv_host_types.h"

// Every library function and callback uses the platform API's convention.
#define ORVA_CALL QV_STDCALL

// One-byte truth value; non-zero means success.
typedef unsigned char ORVA_BOOL;

// The library's frame record as it hands it to the decoded-video callback.
// Words 0-2, 4-6 and 10 carry what the library documents; a filter copies
// them without interpreting them.
#define ORVA_VIDEO_FRAME_WORDS 11
struct tagOrvaVideoFrame {
  QvFrameWord word[ORVA_VIDEO_FRAME_WORDS];
};

// (ignored, frame record, user value from registration, ignored)
typedef void(ORVA_CALL* ORVA_DecVideoCallBack)(std::uint32_t reserved1,
                                               const tagOrvaVideoFrame* frame, QvUserValue user,
                                               std::uint32_t reserved2);

extern "C" {
typedef std::int32_t(ORVA_CALL* PFN_ORVA_FILTER_GetLastErr)();
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_Init)();
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_Cleanup)();
typedef std::int32_t(ORVA_CALL* PFN_ORVA_FILTER_GetPort)();
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_FreePort)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_Play)(std::int32_t port, QvWindowHandle wnd);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_Stop)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_OpenStream)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_InputData)(std::int32_t port,
                                                        const unsigned char* data,
                                                        std::uint32_t length);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_CloseStream)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_OpenFile)(std::int32_t port, const char* path);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_CloseFile)(std::int32_t port);
typedef std::int32_t(ORVA_CALL* PFN_ORVA_FILTER_GetTotalTime)(std::int32_t port);
typedef std::int32_t(ORVA_CALL* PFN_ORVA_FILTER_GetPlayTime)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_SetPlayTime)(std::int32_t port, std::int32_t time);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_PlaySound)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_StopSound)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_SetVolume)(std::int32_t port, std::int32_t volume);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_StartRecord)(std::int32_t port, const char* path);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_StopRecord)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_Snatch)(std::int32_t port, const char* path,
                                                     std::int32_t type);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_FastPlay)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_SlowPlay)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_OneByOne)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_Pause)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_Resume)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_GetLostPacketRate)(std::int32_t port,
                                                                std::uint32_t* lost,
                                                                std::uint32_t* total);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_ResetLostPacketRate)(std::int32_t port);
typedef ORVA_BOOL(ORVA_CALL* PFN_ORVA_FILTER_SetDecVideoCallBack)(std::int32_t port,
                                                                  ORVA_DecVideoCallBack callback,
                                                                  QvUserValue user);
}

// The 29 functions in table order: X(name, required by a filter's loader).
#define ORVA_FUNCTION_LIST(X) \
  X(GetLastErr, 1)            \
  X(Init, 1)                  \
  X(Cleanup, 1)               \
  X(GetPort, 1)               \
  X(FreePort, 1)              \
  X(Play, 1)                  \
  X(Stop, 1)                  \
  X(OpenStream, 1)            \
  X(InputData, 1)             \
  X(CloseStream, 1)           \
  X(OpenFile, 1)              \
  X(CloseFile, 1)             \
  X(GetTotalTime, 1)          \
  X(GetPlayTime, 0)           \
  X(SetPlayTime, 0)           \
  X(PlaySound, 0)             \
  X(StopSound, 0)             \
  X(SetVolume, 0)             \
  X(StartRecord, 0)           \
  X(StopRecord, 0)            \
  X(Snatch, 0)                \
  X(FastPlay, 0)              \
  X(SlowPlay, 0)              \
  X(OneByOne, 0)              \
  X(Pause, 0)                 \
  X(Resume, 0)                \
  X(GetLostPacketRate, 0)     \
  X(ResetLostPacketRate, 0)   \
  X(SetDecVideoCallBack, 0)

// A filter's copy of a library's function table; a function the library
// does not export is null.
struct tagOrvaInterface {
#define ORVA_TABLE_FIELD(name, required) PFN_ORVA_FILTER_##name ORVA_FILTER_##name;
  ORVA_FUNCTION_LIST(ORVA_TABLE_FIELD)
#undef ORVA_TABLE_FIELD
};

#define ORVA_FUNCTION_COUNT 29
static_assert(sizeof(tagOrvaInterface) == ORVA_FUNCTION_COUNT * sizeof(void*),
              "the table holds exactly the 29 function pointers");

// Each function's position in the table, and the bit it has in a set of
// functions (29 fit one 32-bit word).
enum tagOrvaFunctionId : std::uint32_t {
#define ORVA_FUNCTION_ID(name, required) ORVA_FN_##name,
  ORVA_FUNCTION_LIST(ORVA_FUNCTION_ID)
#undef ORVA_FUNCTION_ID
};
// Pastes before expanding: safe with names that a system header defines as
// macros (PlaySound on Windows). Inside another macro, paste there too.
#define ORVA_FN_BIT(name) (std::uint32_t{1} << ORVA_FN_##name)

// The functions a filter's loader refuses a library without.
inline constexpr std::uint32_t kOrvaRequiredFunctions = 0
#define ORVA_REQUIRED_BIT(name, required) | ((required) ? std::uint32_t{1} << ORVA_FN_##name : 0u)
    ORVA_FUNCTION_LIST(ORVA_REQUIRED_BIT)
#undef ORVA_REQUIRED_BIT
    ;

// "GetLastErr" for ORVA_FN_GetLastErr (without the ORVA_FILTER_ prefix).
inline const char* orvaFunctionName(std::uint32_t id) {
  static const char* const kNames[] = {
#define ORVA_FUNCTION_NAME(name, required) #name,
      ORVA_FUNCTION_LIST(ORVA_FUNCTION_NAME)
#undef ORVA_FUNCTION_NAME
  };
  return id < ORVA_FUNCTION_COUNT ? kNames[id] : "";
}

// The set of functions present in a table.
inline std::uint32_t orvaPresentFunctions(const tagOrvaInterface& table) {
  std::uint32_t present = 0;
#define ORVA_PRESENT_BIT(name, required) \
  if (table.ORVA_FILTER_##name != nullptr) present |= std::uint32_t{1} << ORVA_FN_##name;
  ORVA_FUNCTION_LIST(ORVA_PRESENT_BIT)
#undef ORVA_PRESENT_BIT
  return present;
}

// What each capability of a filter calls in the library. A capability
// whose set is not wholly present cannot be served: a start sequence does not
// start, an operation answers with its fixed result.
enum tagOrvaCapability : std::uint32_t {
  ORVA_CAP_FILE_PLAY,
  ORVA_CAP_STREAM_PLAY,
  ORVA_CAP_CONTROL,
  ORVA_CAP_SOUND,
  ORVA_CAP_RECORD,
  ORVA_CAP_SNAPSHOTS,
  ORVA_CAP_FRAMES,
  ORVA_CAP_STATISTICS,
  ORVA_CAP_COUNT
};

// The operations a filter gates on the library's table, each with the
// functions it calls. An operation whose set is not wholly present is not
// tried; a capability needs what all of its operations need.
enum tagOrvaOperation : std::uint32_t {
  ORVA_OP_FILE_START,
  ORVA_OP_STREAM_START,  // also takes a pending record with each packet
  ORVA_OP_PLAY_POSITION,
  ORVA_OP_SEEK,
  ORVA_OP_NORMAL_SPEED,
  ORVA_OP_STEP,
  ORVA_OP_PAUSE,
  ORVA_OP_CHANGE_SPEED,
  ORVA_OP_SOUND,
  ORVA_OP_VOLUME,
  ORVA_OP_RECORD_START,
  ORVA_OP_RECORD_STOP,
  ORVA_OP_SNAPSHOT,
  ORVA_OP_FRAMES,
  ORVA_OP_LOST_RATE,
  ORVA_OP_LOST_RATE_RESET,
  ORVA_OP_COUNT
};

struct tagOrvaOperationNeeds {
  tagOrvaOperation operation;
  tagOrvaCapability capability;  // the capability it belongs to
  const char* name;              // "seek"
  std::uint32_t needs;           // ORVA_FN_BIT set
};

#define ORVA_START_COMMON                                                                      \
  (ORVA_FN_BIT(GetPort) | ORVA_FN_BIT(FreePort) | ORVA_FN_BIT(Play) | ORVA_FN_BIT(PlaySound) | \
   ORVA_FN_BIT(SetVolume) | ORVA_FN_BIT(GetLastErr))

inline constexpr tagOrvaOperationNeeds kOrvaOperations[ORVA_OP_COUNT] = {
    {ORVA_OP_FILE_START, ORVA_CAP_FILE_PLAY, "start", ORVA_START_COMMON | ORVA_FN_BIT(OpenFile)},
    {ORVA_OP_STREAM_START, ORVA_CAP_STREAM_PLAY, "start",
     ORVA_START_COMMON | ORVA_FN_BIT(OpenStream) | ORVA_FN_BIT(StartRecord) |
         ORVA_FN_BIT(InputData)},
    {ORVA_OP_PLAY_POSITION, ORVA_CAP_CONTROL, "position",
     ORVA_FN_BIT(GetTotalTime) | ORVA_FN_BIT(GetPlayTime)},
    {ORVA_OP_SEEK, ORVA_CAP_CONTROL, "seek", ORVA_FN_BIT(SetPlayTime) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_NORMAL_SPEED, ORVA_CAP_CONTROL, "normal speed",
     ORVA_FN_BIT(Play) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_STEP, ORVA_CAP_CONTROL, "step", ORVA_FN_BIT(OneByOne) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_PAUSE, ORVA_CAP_CONTROL, "pause and resume",
     ORVA_FN_BIT(Pause) | ORVA_FN_BIT(Resume) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_CHANGE_SPEED, ORVA_CAP_CONTROL, "faster and slower",
     ORVA_FN_BIT(Play) | ORVA_FN_BIT(FastPlay) | ORVA_FN_BIT(SlowPlay) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_SOUND, ORVA_CAP_SOUND, "sound on and off",
     ORVA_FN_BIT(PlaySound) | ORVA_FN_BIT(StopSound) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_VOLUME, ORVA_CAP_SOUND, "volume of all ports",
     ORVA_FN_BIT(SetVolume) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_RECORD_START, ORVA_CAP_RECORD, "record start",
     ORVA_FN_BIT(StartRecord) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_RECORD_STOP, ORVA_CAP_RECORD, "record stop", ORVA_FN_BIT(StopRecord)},
    {ORVA_OP_SNAPSHOT, ORVA_CAP_SNAPSHOTS, "picture",
     ORVA_FN_BIT(Snatch) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_FRAMES, ORVA_CAP_FRAMES, "frame callback",
     ORVA_FN_BIT(SetDecVideoCallBack) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_LOST_RATE, ORVA_CAP_STATISTICS, "lost packet rate",
     ORVA_FN_BIT(GetLostPacketRate) | ORVA_FN_BIT(GetLastErr)},
    {ORVA_OP_LOST_RATE_RESET, ORVA_CAP_STATISTICS, "lost packet reset",
     ORVA_FN_BIT(ResetLostPacketRate) | ORVA_FN_BIT(GetLastErr)},
};
#undef ORVA_START_COMMON

// The functions of `operation` that `present` lacks (0: it can be tried).
constexpr std::uint32_t orvaMissingFor(tagOrvaOperation operation, std::uint32_t present) {
  return kOrvaOperations[operation].needs & ~present;
}

// What all operations of `capability` need together.
constexpr std::uint32_t orvaCapabilityNeeds(tagOrvaCapability capability) {
  std::uint32_t needs = 0;
  for (const tagOrvaOperationNeeds& row : kOrvaOperations) {
    if (row.capability == capability) needs |= row.needs;
  }
  return needs;
}

struct tagOrvaCapabilityNeeds {
  tagOrvaCapability capability;
  const char* name;     // "file play"
  std::uint32_t needs;  // ORVA_FN_BIT set, from the operations' rows
};

inline constexpr tagOrvaCapabilityNeeds kOrvaCapabilities[ORVA_CAP_COUNT] = {
    {ORVA_CAP_FILE_PLAY, "file play", orvaCapabilityNeeds(ORVA_CAP_FILE_PLAY)},
    {ORVA_CAP_STREAM_PLAY, "stream play", orvaCapabilityNeeds(ORVA_CAP_STREAM_PLAY)},
    {ORVA_CAP_CONTROL, "control", orvaCapabilityNeeds(ORVA_CAP_CONTROL)},
    {ORVA_CAP_SOUND, "sound", orvaCapabilityNeeds(ORVA_CAP_SOUND)},
    {ORVA_CAP_RECORD, "record", orvaCapabilityNeeds(ORVA_CAP_RECORD)},
    {ORVA_CAP_SNAPSHOTS, "snapshots", orvaCapabilityNeeds(ORVA_CAP_SNAPSHOTS)},
    {ORVA_CAP_FRAMES, "frames", orvaCapabilityNeeds(ORVA_CAP_FRAMES)},
    {ORVA_CAP_STATISTICS, "statistics", orvaCapabilityNeeds(ORVA_CAP_STATISTICS)},
};

// Each row sits at its own index, so a lookup by enum finds its row.
constexpr bool orvaRowsInOrder() {
  for (std::uint32_t i = 0; i < ORVA_OP_COUNT; ++i) {
    if (kOrvaOperations[i].operation != i) return false;
  }
  for (std::uint32_t i = 0; i < ORVA_CAP_COUNT; ++i) {
    if (kOrvaCapabilities[i].capability != i) return false;
  }
  return true;
}
static_assert(orvaRowsInOrder(), "operation and capability rows are in enum order");

// The functions of `capability` that `present` lacks (0: it can be served).
constexpr std::uint32_t orvaMissingFor(tagOrvaCapability capability, std::uint32_t present) {
  return kOrvaCapabilities[capability].needs & ~present;
}

// A library can serve a filter when its loader accepts it and at least one
// way of playing (file or stream) can start.
constexpr bool orvaLibraryUsable(std::uint32_t present) {
  return (kOrvaRequiredFunctions & ~present) == 0 &&
         (orvaMissingFor(ORVA_CAP_FILE_PLAY, present) == 0 ||
          orvaMissingFor(ORVA_CAP_STREAM_PLAY, present) == 0);
}

#endif  // ORVA_INTERFACE_H
