#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "system.h"

namespace qvplay {

namespace {

std::atomic<bool> g_stop{false};

// Runs on a thread the console starts for the event. After a close event
// the process ends once this returns, so the run gets a moment to clean up.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_stop = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop = true;
      Sleep(2000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::string currentDirectory() {
  char buffer[MAX_PATH];
  DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

bool isAbsolutePath(const std::string& path) {
  // A share (\\host\x) or the current drive's root (\x) counts too.
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

bool stopRequested() { return g_stop.load(); }

void installStopHandlers() { SetConsoleCtrlHandler(&onConsoleEvent, TRUE); }

bool stdoutIsTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || GetConsoleMode(out, &mode) == 0) return false;
  // The progress line is redrawn with the terminal's escape sequences.
  return SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) !=
         0;
}

void setEnvironment(const char* name, const std::string& value) {
  // The C runtime's copy, which getenv reads, and the process's own.
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableA(name, value.c_str());
}

std::string programDirectory() {
  char buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return ".";
  std::string path(buf, n);
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string makeTemporaryDirectory(const std::string& prefix) {
  char base[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) return "";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()),
                  attempt);
    std::string dir = std::string(base) + prefix + name;
    if (CreateDirectoryA(dir.c_str(), nullptr) != 0) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

void removeEmptyDirectory(const std::string& path) { RemoveDirectoryA(path.c_str()); }

void releaseUnusedStack() {
  // Wine writes zeros into the top megabyte of a new thread's stack before
  // the thread runs. Below this frame nothing is in use yet: MEM_RESET lets
  // the system drop those pages (they come back zeroed if the stack grows
  // there). The 16 KiB under the frame stay for this call's own frames. On
  // Windows the range is a few committed pages, or none.
  volatile char here = 0;
  char* const frame = const_cast<char*>(&here);
  // The stack's committed pages begin above its guard page: on Windows above
  // the part still only reserved, under Wine two pages above its start.
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(frame, &region, sizeof region) == 0) return;
  char* at = static_cast<char*>(region.AllocationBase);
  while (at < frame && VirtualQuery(at, &region, sizeof region) != 0 &&
         (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0)) {
    at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
  }
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const std::uintptr_t page = system.dwPageSize;
  const auto low = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t high = (reinterpret_cast<std::uintptr_t>(frame) - 16 * 1024) & ~(page - 1);
  if (high > low) VirtualAlloc(reinterpret_cast<void*>(low), high - low, MEM_RESET, PAGE_READWRITE);
}

}  // namespace qvplay
