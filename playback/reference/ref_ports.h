// The library's functions behind the 29 exports: the port table, Init and
// Cleanup, and every per-port operation. Each function sets the calling
// thread's last error when it fails (see orva_reference.h for the codes).
#ifndef ORVA_REF_PORTS_H
#define ORVA_REF_PORTS_H

#include <cstdint>

#include "host/orva_interface.h"

namespace orva_ref {

bool Init();
bool Cleanup();

std::int32_t GetPort();
bool FreePort(std::int32_t port);

bool Play(std::int32_t port, QvWindowHandle window);
bool Stop(std::int32_t port);

bool OpenStream(std::int32_t port);
bool InputData(std::int32_t port, const unsigned char* data, std::uint32_t length);
bool CloseStream(std::int32_t port);
bool OpenFile(std::int32_t port, const char* path);
bool CloseFile(std::int32_t port);

std::int32_t GetTotalTime(std::int32_t port);
std::int32_t GetPlayTime(std::int32_t port);
bool SetPlayTime(std::int32_t port, std::int32_t time_ms);
// The live delay of a playing port in ms; -1 when it does not play.
std::int32_t LiveDelayMs(std::int32_t port);

bool PlaySound(std::int32_t port);
bool StopSound(std::int32_t port);
bool SetVolume(std::int32_t port, std::int32_t volume);

bool StartRecord(std::int32_t port, const char* path);
bool StopRecord(std::int32_t port);
bool Snatch(std::int32_t port, const char* path, std::int32_t type);

bool FastPlay(std::int32_t port);
bool SlowPlay(std::int32_t port);
bool OneByOne(std::int32_t port);
bool Pause(std::int32_t port);
bool Resume(std::int32_t port);

bool GetLostPacketRate(std::int32_t port, std::uint32_t* lost, std::uint32_t* total);
bool ResetLostPacketRate(std::int32_t port);
bool SetDecVideoCallBack(std::int32_t port, ORVA_DecVideoCallBack callback, QvUserValue user);

}  // namespace orva_ref

#endif  // ORVA_REF_PORTS_H
