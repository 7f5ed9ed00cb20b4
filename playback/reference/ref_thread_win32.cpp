// Library threads on Windows. A thread's leaving runs every DLL's
// DLL_THREAD_DETACH under the loader lock; a module that frees its ports
// from its own DllMain holds that lock, so waiting there for a thread to
// leave never ends. The owner waits for an event the thread sets once its
// work is done instead; the thread then leaves through
// FreeLibraryAndExitThread, dropping the reference on this library it was
// given at start, so the library stays mapped until its last thread is out.
#include <windows.h>

#include <cstdint>
#include <utility>

#include "ref_log.h"
#include "ref_thread.h"

namespace orva_ref {

namespace {

// What a thread owns: freed by the thread itself after it signalled `done`
// when nobody waits for it any more, else by the waiter.
struct Run {
  std::function<void()> body;
  HANDLE done = nullptr;
  HMODULE library = nullptr;
};

// Left alone below the frame that gives the pages back: that call's own
// frames run there.
constexpr std::uintptr_t kStackInUse = 16 * 1024;

// Wine writes about a megabyte of zeros into each new thread's stack below
// where the thread starts, and those pages stay resident while the thread
// lives (~1 MiB a thread, three threads a port); Windows commits a stack as
// it grows. Nothing below the starting frame holds data yet: MEM_RESET lets
// the system drop those pages, which come back zeroed if the stack ever
// reaches them. On Windows the range is a few committed pages, or none.
void GiveBackUnusedStack() {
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
  const std::uintptr_t high = (reinterpret_cast<std::uintptr_t>(frame) - kStackInUse) & ~(page - 1);
  if (high > low) {
    VirtualAlloc(reinterpret_cast<void*>(low), high - low, MEM_RESET, PAGE_READWRITE);
  }
}

DWORD WINAPI ThreadMain(void* arg) {
  GiveBackUnusedStack();
  Run* run = static_cast<Run*>(arg);
  try {
    run->body();
  } catch (...) {
    LogEscapedException();
  }
  run->body = nullptr;  // what the body captured goes while the library is intact
  const HMODULE library = run->library;
  SetEvent(run->done);  // from here on `run` belongs to the waiter
  FreeLibraryAndExitThread(library, 0);
}

// This library's module, with one more reference taken on it.
HMODULE PinThisLibrary() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain),
                     &module);
  return module;
}

}  // namespace

struct LibraryThread::State {
  Run* run = nullptr;
  HANDLE thread = nullptr;
  DWORD id = 0;
};

LibraryThread::LibraryThread() : state_(std::make_unique<State>()) {}

LibraryThread::~LibraryThread() { Detach(); }

bool LibraryThread::Start(std::function<void()> body) {
  auto run = std::make_unique<Run>();
  run->body = std::move(body);
  run->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (run->done == nullptr) return false;
  run->library = PinThisLibrary();
  if (run->library == nullptr) {
    CloseHandle(run->done);
    return false;
  }
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, kLibraryThreadStack, &ThreadMain, run.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (thread == nullptr) {
    FreeLibrary(run->library);
    CloseHandle(run->done);
    return false;
  }
  state_->run = run.release();
  state_->thread = thread;
  state_->id = id;
  return true;
}

bool LibraryThread::Running() const { return state_->thread != nullptr; }

bool LibraryThread::IsCurrent() const {
  return state_->thread != nullptr && state_->id == GetCurrentThreadId();
}

void LibraryThread::Join() {
  if (state_->thread == nullptr) return;
  WaitForSingleObject(state_->run->done, INFINITE);
  CloseHandle(state_->run->done);
  delete state_->run;
  CloseHandle(state_->thread);
  *state_ = State{};
}

void LibraryThread::Detach() {
  if (state_->thread == nullptr) return;
  // Nobody waits: a thread of its own leaks its small record rather than
  // racing a free with its last write.
  CloseHandle(state_->thread);
  *state_ = State{};
}

void RunWhereThreadsCanLeave(std::function<void()> body) {
  // The thread keeps this library, and so what it imports, loaded until
  // the body is done; if none can be made the body runs here.
  LibraryThread thread;
  if (!thread.Start(body)) {
    body();
    return;
  }
  thread.Detach();
}

}  // namespace orva_ref
