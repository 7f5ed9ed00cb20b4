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

#endif  // ORVA_INTERFACE_H
