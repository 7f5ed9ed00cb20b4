// Scripted playback library: every ORVA_FILTER_* call is journalled and
// answers what the test scripted (scripted_control.h), so that a test can
// drive a filter through any success or failure path without media.
//
// Variants are built from this one file: SCRIPTED_OMIT_<Name> leaves a
// function out, SCRIPTED_WITH_DEP makes Init call into libscripted_dep, and
// SCRIPTED_UNRESOLVED makes Init call a function defined nowhere, and
// SCRIPTED_REUSE_PORTS makes GetPort hand out the lowest freed number first,
// as libraries that keep a table of port slots do.
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/orva_interface.h"
#include "scripted_control.h"

#if defined(SCRIPTED_WITH_DEP)
#include "scripted_dep.h"
#endif

#if defined(_WIN32)
// Puts the function in the DLL's export table, where a lookup by name finds it.
#define SCRIPTED_EXPORT __declspec(dllexport)
#else
// Keeps the symbol visible to dlsym even when the library is built with hidden visibility.
#define SCRIPTED_EXPORT __attribute__((visibility("default")))
#endif

#if defined(SCRIPTED_UNRESOLVED)
#if defined(_WIN32)
// Lives in a DLL that is not deployed beside this one.
extern "C" __declspec(dllimport) int scripted_unresolved_symbol();
#else
// Defined nowhere: binding it at load time must fail.
extern "C" int scripted_unresolved_symbol();
#endif
#endif

namespace {

// One enumerator per entry of ORVA_FUNCTION_LIST, in list order, so kFnCount ends up as the number
// of entries. The values index kFnNames, g_scripts and g_active.
enum Fn {
#define SCRIPTED_FN_ID(name, required) k##name,
  ORVA_FUNCTION_LIST(SCRIPTED_FN_ID)
#undef SCRIPTED_FN_ID
      kFnCount
};

// Expands the same list as Fn, which keeps index and name in step: kFnNames[kPlay] is "Play".
const char* const kFnNames[kFnCount] = {
#define SCRIPTED_FN_NAME(name, required) #name,
    ORVA_FUNCTION_LIST(SCRIPTED_FN_NAME)
#undef SCRIPTED_FN_NAME
};

// What a test has scripted for one function. A default-constructed Script means unscripted, which
// scripted_reset() relies on.
struct Script {
  bool hasResult = false;
  std::int64_t result = 0;
  std::deque<std::int64_t> queue;
  bool throwing = false;
  unsigned int delayMs = 0;

  // True while scripted() has something to do for the function. Taking the last queued result can
  // turn it false again.
  bool active() const { return hasResult || !queue.empty() || throwing || delayMs != 0; }
};

// A callback with the user value that is handed back to it on each frame.
struct Registration {
  ORVA_DecVideoCallBack callback;
  QvUserValue user;
};

// Not recursive: journal(), scripted() and the result helpers lock it themselves, so they must be
// called without it.
std::mutex g_mutex;
Script g_scripts[kFnCount];                        // guarded by g_mutex
std::vector<std::string> g_journal;                // guarded by g_mutex
// The next number GetPort counts out; a scripted port number does not advance it.
std::int32_t g_nextPort = 0;                       // guarded by g_mutex
// Ordered, so begin() is the lowest freed port, and a port freed twice in a row is held once.
std::set<std::int32_t> g_freedPorts;               // guarded by g_mutex; SCRIPTED_REUSE_PORTS
std::uint32_t g_lost = 0;                          // guarded by g_mutex
std::uint32_t g_total = 0;                         // guarded by g_mutex
std::map<std::int32_t, Registration> g_callbacks;  // guarded by g_mutex

// Read without the mutex so that unscripted calls (InputData in a
// benchmark) cost an atomic load and nothing more.
// Read on every call from every thread: kept off the lines that the byte
// counters write.
alignas(64) std::atomic<bool> g_active[kFnCount];
alignas(64) std::atomic<bool> g_journalOn{true};
// One counter per port slot, each on its own cache line, so ports fed from
// different threads do not contend on one line.
struct alignas(64) ByteSlot {
  std::atomic<std::uint64_t> bytes{0};
};
// Ports whose numbers differ by a multiple of 64 share a slot, which leaves the total over all
// slots correct.
constexpr std::size_t kByteSlots = 64;
ByteSlot g_inputBytes[kByteSlots];
// The unsigned cast keeps the index in range for negative ports: -1 becomes 4294967295 and lands
// in slot 63, while port 65 lands in slot 1.
ByteSlot& bytesOf(std::int32_t port) {
  return g_inputBytes[static_cast<std::uint32_t>(port) % kByteSlots];
}

// Caller holds g_mutex.
void refreshActive(int fn) {
  // Must follow every change to a Script, or scripted() would go on using the old flag and skip or
  // needlessly enter its slow path.
  g_active[fn].store(g_scripts[fn].active(), std::memory_order_release);
}

// Accepts a name with or without the prefix: "ORVA_FILTER_Play" loses its first 12 characters and
// matches "Play". Returns -1 for null or an unknown name, which the control functions then ignore.
int fnIndex(const char* name) {
  if (name == nullptr) return -1;
  static const char kPrefix[] = "ORVA_FILTER_";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0) name += sizeof kPrefix - 1;
  for (int i = 0; i < kFnCount; ++i) {
    if (std::strcmp(name, kFnNames[i]) == 0) return i;
  }
  return -1;
}

#if defined(__GNUC__)
// Lets the compiler check the arguments from the second on against the format string.
__attribute__((format(printf, 1, 2)))
#endif
void journal(const char* format, ...) {
  // Checked before formatting, so a call costs no text work while the journal is off.
  if (!g_journalOn.load(std::memory_order_relaxed)) return;
  char small[256];
  va_list ap, again;
  va_start(ap, format);
  // The first vsnprintf uses up ap, so a second pass over long lines needs its own copy.
  va_copy(again, ap);
  // Returns the full length without the terminator, even when the text did not fit; 256 or more
  // therefore means a second pass.
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  std::string line;
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    line.assign(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    // Makes room for the terminator and trims it off afterwards: a line of 300 characters is
    // written into 301 bytes, then cut to 300.
    line.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&line[0], line.size(), format, again);
    line.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  // Taken only once the line is ready, so threads do not wait for each other's formatting. The
  // order of locking is the order of the lines.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_journal.push_back(std::move(line));
}

// Applies the function's delay and throw, then gives its scripted result
// (queued first, then the set one). False: the caller uses its default.
bool scripted(Fn fn, std::int64_t* out) {
  // The way out for unscripted functions. It leaves *out untouched, so a default that the caller
  // stored there survives.
  if (!g_active[fn].load(std::memory_order_acquire)) return false;
  unsigned int delayMs;
  bool throwing;
  {
    // Delay and throw are copied together here. Changing the throw setting during the sleep does
    // not affect this call, but a result set or queued meanwhile does, since results are read
    // after it.
    std::lock_guard<std::mutex> lock(g_mutex);
    delayMs = g_scripts[fn].delayMs;
    throwing = g_scripts[fn].throwing;
  }
  // Never sleep with the mutex held: other ports' calls must go on.
  if (delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  // Comes before the queue is touched, so a throwing call uses up no queued result.
  if (throwing)
    throw std::runtime_error(std::string("scripted throw: ORVA_FILTER_") + kFnNames[fn]);

  // Looks the queue up afresh, because another thread may have taken results while this one slept
  // unlocked.
  std::lock_guard<std::mutex> lock(g_mutex);
  Script& s = g_scripts[fn];
  if (!s.queue.empty()) {
    *out = s.queue.front();
    s.queue.pop_front();
    // Without this, an emptied queue would leave the flag on and later calls would keep taking the
    // mutex.
    refreshActive(fn);
    return true;
  }
  if (s.hasResult) {
    *out = s.result;
    return true;
  }
  // Reached when only a delay is scripted, or when another thread took the last queued result.
  return false;
}

// Succeeds by default, as value keeps its 1 when nothing is scripted. Any nonzero result, such as
// -1 or 256, is reported as 1.
ORVA_BOOL boolResult(Fn fn) {
  std::int64_t value = 1;
  scripted(fn, &value);
  return value != 0 ? 1 : 0;
}

// Gives 0 by default; a scripted value is narrowed to 32 bits.
std::int32_t valueResult(Fn fn) {
  std::int64_t value = 0;
  scripted(fn, &value);
  return static_cast<std::int32_t>(value);
}

// Passing null to a %s conversion is undefined, so a null path is journalled as "(null)".
const char* text(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

// Each export must have exactly the table's type.
#define SCRIPTED_CHECK_TYPE(name)                                                           \
  static_assert(std::is_same<decltype(&ORVA_FILTER_##name), PFN_ORVA_FILTER_##name>::value, \
                "ORVA_FILTER_" #name " differs from its table type")

// A function of the port alone that only journals and answers as scripted.
#define SCRIPTED_PORT_FUNCTION(name)                                          \
  SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_##name(std::int32_t port) { \
    journal(#name "(%d)", static_cast<int>(port));                            \
    return boolResult(k##name);                                               \
  }                                                                           \
  SCRIPTED_CHECK_TYPE(name);

extern "C" {

#if !defined(SCRIPTED_OMIT_GetLastErr)
// Not linked to the other functions: scripting one of them to fail leaves this value as it was, so
// a test sets both.
SCRIPTED_EXPORT std::int32_t ORVA_CALL ORVA_FILTER_GetLastErr() {
  journal("GetLastErr()");
  return valueResult(kGetLastErr);
}
SCRIPTED_CHECK_TYPE(GetLastErr);
#endif

#if !defined(SCRIPTED_OMIT_Init)
// The variant checks run before boolResult(), so when one of them returns 0 no queued result is
// used up.
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Init() {
  journal("Init()");
#if defined(SCRIPTED_WITH_DEP)
  // The call also makes the library really import from libscripted_dep.
  if (scripted_dep_value() != SCRIPTED_DEP_MAGIC) return 0;
#endif
#if defined(SCRIPTED_UNRESOLVED)
  if (scripted_unresolved_symbol() == 0) return 0;
#endif
  return boolResult(kInit);
}
SCRIPTED_CHECK_TYPE(Init);
#endif

#if !defined(SCRIPTED_OMIT_Cleanup)
// Only journals and answers; ports and callbacks stay until they are freed or scripted_reset()
// runs.
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Cleanup() {
  journal("Cleanup()");
  return boolResult(kCleanup);
}
SCRIPTED_CHECK_TYPE(Cleanup);
#endif

#if !defined(SCRIPTED_OMIT_GetPort)
SCRIPTED_EXPORT std::int32_t ORVA_CALL ORVA_FILTER_GetPort() {
  journal("GetPort()");
  std::int64_t value;
  // value has no default and is read only when scripted() has filled it. With 7 queued on a fresh
  // library, the first call returns 7 and the next returns 0.
  if (scripted(kGetPort, &value)) return static_cast<std::int32_t>(value);
  std::lock_guard<std::mutex> lock(g_mutex);
#if defined(SCRIPTED_REUSE_PORTS)
  // After 0, 1 and 2 were handed out and 1 was freed, the next call returns 1 and the one after it
  // 3.
  if (!g_freedPorts.empty()) {
    const std::int32_t port = *g_freedPorts.begin();
    g_freedPorts.erase(g_freedPorts.begin());
    return port;
  }
#endif
  return g_nextPort++;
}
SCRIPTED_CHECK_TYPE(GetPort);
#endif

#if !defined(SCRIPTED_OMIT_FreePort)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_FreePort(std::int32_t port) {
  journal("FreePort(%d)", static_cast<int>(port));
  {
    // A freed port delivers no more frames, as a real library promises.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callbacks.erase(port);
#if defined(SCRIPTED_REUSE_PORTS)
    // Takes back only numbers below the counter. With g_nextPort at 3, freeing -1 or a scripted
    // port 100 adds nothing to the set.
    if (port >= 0 && port < g_nextPort) g_freedPorts.insert(port);
#endif
  }
  // Asked for after the port is released, so a scripted failure or throw does not keep the
  // callback registered.
  return boolResult(kFreePort);
}
SCRIPTED_CHECK_TYPE(FreePort);
#endif

#if !defined(SCRIPTED_OMIT_Play)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Play(std::int32_t port, QvWindowHandle wnd) {
  journal("Play(%d,0x%" PRIxPTR ")", static_cast<int>(port), wnd);
  return boolResult(kPlay);
}
SCRIPTED_CHECK_TYPE(Play);
#endif

#if !defined(SCRIPTED_OMIT_Stop)
SCRIPTED_PORT_FUNCTION(Stop)
#endif

#if !defined(SCRIPTED_OMIT_OpenStream)
SCRIPTED_PORT_FUNCTION(OpenStream)
#endif

#if !defined(SCRIPTED_OMIT_InputData)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_InputData(std::int32_t port,
                                                          const unsigned char* data,
                                                          std::uint32_t length) {
  (void)data;
  // Counted before the result is decided, so data refused by a scripted failure or throw is
  // included. The data pointer is never read.
  bytesOf(port).bytes.fetch_add(length, std::memory_order_relaxed);
  journal("InputData(%d,%u)", static_cast<int>(port), static_cast<unsigned>(length));
  return boolResult(kInputData);
}
SCRIPTED_CHECK_TYPE(InputData);
#endif

#if !defined(SCRIPTED_OMIT_CloseStream)
SCRIPTED_PORT_FUNCTION(CloseStream)
#endif

#if !defined(SCRIPTED_OMIT_OpenFile)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_OpenFile(std::int32_t port, const char* path) {
  journal("OpenFile(%d,%s)", static_cast<int>(port), text(path));
  return boolResult(kOpenFile);
}
SCRIPTED_CHECK_TYPE(OpenFile);
#endif

#if !defined(SCRIPTED_OMIT_CloseFile)
SCRIPTED_PORT_FUNCTION(CloseFile)
#endif

#if !defined(SCRIPTED_OMIT_GetTotalTime)
SCRIPTED_EXPORT std::int32_t ORVA_CALL ORVA_FILTER_GetTotalTime(std::int32_t port) {
  journal("GetTotalTime(%d)", static_cast<int>(port));
  return valueResult(kGetTotalTime);
}
SCRIPTED_CHECK_TYPE(GetTotalTime);
#endif

#if !defined(SCRIPTED_OMIT_GetPlayTime)
// Does not follow SetPlayTime; a test moves the position with scripted_set_result().
SCRIPTED_EXPORT std::int32_t ORVA_CALL ORVA_FILTER_GetPlayTime(std::int32_t port) {
  journal("GetPlayTime(%d)", static_cast<int>(port));
  return valueResult(kGetPlayTime);
}
SCRIPTED_CHECK_TYPE(GetPlayTime);
#endif

#if !defined(SCRIPTED_OMIT_SetPlayTime)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_SetPlayTime(std::int32_t port, std::int32_t time) {
  journal("SetPlayTime(%d,%d)", static_cast<int>(port), static_cast<int>(time));
  return boolResult(kSetPlayTime);
}
SCRIPTED_CHECK_TYPE(SetPlayTime);
#endif

#if !defined(SCRIPTED_OMIT_PlaySound)
SCRIPTED_PORT_FUNCTION(PlaySound)
#endif

#if !defined(SCRIPTED_OMIT_StopSound)
SCRIPTED_PORT_FUNCTION(StopSound)
#endif

#if !defined(SCRIPTED_OMIT_SetVolume)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_SetVolume(std::int32_t port, std::int32_t volume) {
  // The volume is journalled as given, without a range check, so a test sees exactly what its
  // caller passed.
  journal("SetVolume(%d,%d)", static_cast<int>(port), static_cast<int>(volume));
  return boolResult(kSetVolume);
}
SCRIPTED_CHECK_TYPE(SetVolume);
#endif

#if !defined(SCRIPTED_OMIT_StartRecord)
// Creates no file; the path only goes into the journal.
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_StartRecord(std::int32_t port, const char* path) {
  journal("StartRecord(%d,%s)", static_cast<int>(port), text(path));
  return boolResult(kStartRecord);
}
SCRIPTED_CHECK_TYPE(StartRecord);
#endif

#if !defined(SCRIPTED_OMIT_StopRecord)
SCRIPTED_PORT_FUNCTION(StopRecord)
#endif

#if !defined(SCRIPTED_OMIT_Snatch)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_Snatch(std::int32_t port, const char* path,
                                                       std::int32_t type) {
  journal("Snatch(%d,%s,%d)", static_cast<int>(port), text(path), static_cast<int>(type));
  return boolResult(kSnatch);
}
SCRIPTED_CHECK_TYPE(Snatch);
#endif

#if !defined(SCRIPTED_OMIT_FastPlay)
SCRIPTED_PORT_FUNCTION(FastPlay)
#endif

#if !defined(SCRIPTED_OMIT_SlowPlay)
SCRIPTED_PORT_FUNCTION(SlowPlay)
#endif

#if !defined(SCRIPTED_OMIT_OneByOne)
SCRIPTED_PORT_FUNCTION(OneByOne)
#endif

#if !defined(SCRIPTED_OMIT_Pause)
SCRIPTED_PORT_FUNCTION(Pause)
#endif

#if !defined(SCRIPTED_OMIT_Resume)
SCRIPTED_PORT_FUNCTION(Resume)
#endif

#if !defined(SCRIPTED_OMIT_GetLostPacketRate)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_GetLostPacketRate(std::int32_t port,
                                                                  std::uint32_t* lost,
                                                                  std::uint32_t* total) {
  journal("GetLostPacketRate(%d)", static_cast<int>(port));
  // Must come before the lock below, because boolResult() may take g_mutex itself and would
  // deadlock.
  ORVA_BOOL ok = boolResult(kGetLostPacketRate);
  if (ok) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Either output may be null. When the call is scripted to fail, both are left untouched.
    if (lost != nullptr) *lost = g_lost;
    if (total != nullptr) *total = g_total;
  }
  return ok;
}
SCRIPTED_CHECK_TYPE(GetLostPacketRate);
#endif

#if !defined(SCRIPTED_OMIT_ResetLostPacketRate)
// Leaves the values of scripted_set_lost_packets() in place; only the call is recorded.
SCRIPTED_PORT_FUNCTION(ResetLostPacketRate)
#endif

#if !defined(SCRIPTED_OMIT_SetDecVideoCallBack)
SCRIPTED_EXPORT ORVA_BOOL ORVA_CALL ORVA_FILTER_SetDecVideoCallBack(std::int32_t port,
                                                                    ORVA_DecVideoCallBack callback,
                                                                    QvUserValue user) {
  // The callback appears as "set" or "null" because its address changes from run to run, which
  // would make the line useless for comparison.
  journal("SetDecVideoCallBack(%d,%s,0x%" PRIxPTR ")", static_cast<int>(port),
          callback != nullptr ? "set" : "null", user);
  ORVA_BOOL ok = boolResult(kSetDecVideoCallBack);
  // A refused call changes nothing, so an earlier registration stays in force.
  if (ok) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (callback != nullptr) {
      // Replaces an earlier registration of the same port.
      g_callbacks[port] = Registration{callback, user};
    } else {
      g_callbacks.erase(port);
    }
  }
  return ok;
}
SCRIPTED_CHECK_TYPE(SetDecVideoCallBack);
#endif

// Control surface.

SCRIPTED_EXPORT void scripted_reset() {
  // Held throughout, so no other control call sees a half-cleared state.
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kFnCount; ++i) {
    g_scripts[i] = Script();
    refreshActive(i);
  }
  g_journal.clear();
  g_nextPort = 0;
  g_freedPorts.clear();
  g_lost = 0;
  g_total = 0;
  g_callbacks.clear();
  g_journalOn.store(true);
  // These counters are atomics outside the mutex, so an InputData call running at the same time
  // may still add to a cleared slot.
  for (ByteSlot& slot : g_inputBytes) slot.bytes.store(0);
}

SCRIPTED_EXPORT void scripted_set_result(const char* name, std::int64_t value) {
  int fn = fnIndex(name);
  if (fn < 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // A separate flag, so that 0 can be a set result and differ from no result.
  g_scripts[fn].hasResult = true;
  g_scripts[fn].result = value;
  refreshActive(fn);
}

SCRIPTED_EXPORT void scripted_queue_result(const char* name, std::int64_t value) {
  int fn = fnIndex(name);
  if (fn < 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Queued results go first: with 1 set and 0 queued twice, the calls answer 0, 0, then 1 from
  // there on.
  g_scripts[fn].queue.push_back(value);
  refreshActive(fn);
}

SCRIPTED_EXPORT void scripted_set_throw(const char* name, int on) {
  int fn = fnIndex(name);
  if (fn < 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_scripts[fn].throwing = on != 0;
  refreshActive(fn);
}

SCRIPTED_EXPORT void scripted_set_delay_ms(const char* name, unsigned int ms) {
  int fn = fnIndex(name);
  if (fn < 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // A delay of 0 removes the setting.
  g_scripts[fn].delayMs = ms;
  refreshActive(fn);
}

// Lines already in the journal stay readable after it is switched off.
SCRIPTED_EXPORT void scripted_set_journal_enabled(int on) { g_journalOn.store(on != 0); }

SCRIPTED_EXPORT std::size_t scripted_journal_size() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_journal.size();
}

// Returns the whole length even when the copy is cut, so a caller can detect that: with size 5,
// "Play(0,0x0)" yields "Play" and 11. A null buf or a size of 0 only asks for the length.
SCRIPTED_EXPORT int scripted_journal_line(std::size_t index, char* buf, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (index >= g_journal.size()) return -1;
  const std::string& line = g_journal[index];
  if (buf != nullptr && size > 0) {
    std::size_t n = line.size() < size - 1 ? line.size() : size - 1;
    std::memcpy(buf, line.data(), n);
    buf[n] = '\0';
  }
  return static_cast<int>(line.size());
}

SCRIPTED_EXPORT std::size_t scripted_call_count(const char* name) {
  int fn = fnIndex(name);
  if (fn < 0) return 0;
  // The parenthesis ends the name, so counting "Play" does not pick up "PlaySound(0)".
  const std::string wanted = std::string(kFnNames[fn]) + "(";
  std::lock_guard<std::mutex> lock(g_mutex);
  std::size_t count = 0;
  for (const std::string& line : g_journal) {
    if (line.compare(0, wanted.size(), wanted) == 0) ++count;
  }
  return count;
}

// Adds the slots one after another, so the sum is exact only while no InputData call is running.
SCRIPTED_EXPORT std::uint64_t scripted_input_bytes() {
  std::uint64_t sum = 0;
  for (const ByteSlot& slot : g_inputBytes) sum += slot.bytes.load();
  return sum;
}

SCRIPTED_EXPORT void scripted_set_lost_packets(std::uint32_t lost, std::uint32_t total) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lost = lost;
  g_total = total;
}

SCRIPTED_EXPORT int scripted_deliver_frame(std::int32_t port, const std::uintptr_t* words) {
  Registration reg;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_callbacks.find(port);
    if (it == g_callbacks.end()) return -1;
    // Copied so that the callback runs without g_mutex; it may then call ORVA_FILTER_* functions,
    // which lock it for the journal.
    reg = it->second;
  }
  tagOrvaVideoFrame frame;
  for (int i = 0; i < ORVA_VIDEO_FRAME_WORDS; ++i) {
    // Null words give a frame of zeros; otherwise the array must hold ORVA_VIDEO_FRAME_WORDS
    // values.
    frame.word[i] = words != nullptr ? words[i] : 0;
  }
  // A real library calls back from its own decoding thread.
  std::thread decoder([&frame, reg] { reg.callback(0, &frame, reg.user, 0); });
  // The thread uses frame by reference, so it must end before this function returns. The callback
  // must not keep the frame pointer.
  decoder.join();
  return 0;
}

}  // extern "C"
