/*
 * Finds the test files through two environment variables and drives the scripted library through C
 * functions looked up at run time. A Scripted object owns one library handle, and its calls go
 * through api(), which resolves the function table from that handle before one or more functions
 * are called. The results and the journal therefore live in the library, not in the C++ object.
 * Setup failures, such as an unset variable, a missing symbol or a module that will not open,
 * surface as std::runtime_error.
 */
#include "qv_test_support.h"

#if defined(_WIN32)
#include "../windows/win_dlfcn.h"
#else
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <stdexcept>

#include "scripted_control.h"

namespace qvtest {

namespace {

// A variable that is set but empty is refused like an unset one, so callers get at least one
// character; testRoot() relies on this when it calls back().
std::string requireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == 0) {
    throw std::runtime_error(std::string("environment variable not set: ") + name);
  }
  return value;
}

// The cast is unchecked: Fn has to be the pointer type of the function exported under this name.
template <class Fn>
Fn lookup(void* handle, const char* name) {
  void* address = dlsym(handle, name);
  if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
  return reinterpret_cast<Fn>(address);
}

}  // namespace

std::string modulePath() { return requireEnv("QV_MODULE_PATH"); }

// The result ends in '/', because libraryPath() appends to it directly: "/t" becomes "/t/", while
// "/t/" stays as it is.
std::string testRoot() {
  std::string root = requireEnv("QV_TEST_ROOT");
  if (root.back() != '/') root += '/';
  return root;
}

std::string scriptedDllName() {
#if defined(_WIN32)
  return "scripted_orva.dll";
#else
  return "libscripted_orva.so";
#endif
}

// With root "/t", tag "scripted" and dll "libscripted_orva.so" this gives
// "/t/ThirdPart/orva/scripted/libscripted_orva.so".
std::string libraryPath(const std::string& tag, const std::string& dll) {
  return testRoot() + "ThirdPart/orva/" + tag + "/" + dll;
}

CTempletFilterInfo templet(const std::string& tag, const std::string& dll) {
  CTempletFilterInfo info;
  info.filterName = "orva";
  info.decoderTag = tag;
  info.basePath = testRoot();
  info.dllName = dll;
  return info;
}

PluginModule::PluginModule(const std::string& path) {
  std::string error;
  if (!open(path, error)) throw std::runtime_error(error);
}

namespace {
// decltype takes the types from the declarations without using the functions, so nothing here
// needs linking against the library, and a changed signature carries over to its pointer.
struct ScriptedApi {
  decltype(&scripted_reset) reset;
  decltype(&scripted_set_result) setResult;
  decltype(&scripted_queue_result) queueResult;
  decltype(&scripted_set_throw) setThrow;
  decltype(&scripted_set_delay_ms) setDelay;
  decltype(&scripted_set_journal_enabled) setJournal;
  decltype(&scripted_journal_size) journalSize;
  decltype(&scripted_journal_line) journalLine;
  decltype(&scripted_call_count) callCount;
  decltype(&scripted_input_bytes) inputBytes;
  decltype(&scripted_set_lost_packets) setLost;
  decltype(&scripted_deliver_frame) deliverFrame;
};

// Resolves the full table on each call, so one missing export makes every Scripted operation
// throw, even those that do not use it. The compiler cannot check the name strings against the
// fields.
ScriptedApi api(void* handle) {
  ScriptedApi a;
  a.reset = lookup<decltype(a.reset)>(handle, "scripted_reset");
  a.setResult = lookup<decltype(a.setResult)>(handle, "scripted_set_result");
  a.queueResult = lookup<decltype(a.queueResult)>(handle, "scripted_queue_result");
  a.setThrow = lookup<decltype(a.setThrow)>(handle, "scripted_set_throw");
  a.setDelay = lookup<decltype(a.setDelay)>(handle, "scripted_set_delay_ms");
  a.setJournal = lookup<decltype(a.setJournal)>(handle, "scripted_set_journal_enabled");
  a.journalSize = lookup<decltype(a.journalSize)>(handle, "scripted_journal_size");
  a.journalLine = lookup<decltype(a.journalLine)>(handle, "scripted_journal_line");
  a.callCount = lookup<decltype(a.callCount)>(handle, "scripted_call_count");
  a.inputBytes = lookup<decltype(a.inputBytes)>(handle, "scripted_input_bytes");
  a.setLost = lookup<decltype(a.setLost)>(handle, "scripted_set_lost_packets");
  a.deliverFrame = lookup<decltype(a.deliverFrame)>(handle, "scripted_deliver_frame");
  return a;
}
}  // namespace

Scripted::Scripted(const std::string& tag) {
  const std::string path = libraryPath(tag);
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving references in libraries loaded afterwards.
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  reset();
}

// Gives up only this object's reference; the library stays mapped while another dlopen of it is
// outstanding.
Scripted::~Scripted() {
  if (m_handle != nullptr) dlclose(m_handle);
}

void Scripted::reset() { api(m_handle).reset(); }
void Scripted::setResult(const char* name, std::int64_t value) {
  api(m_handle).setResult(name, value);
}
void Scripted::queueResult(const char* name, std::int64_t value) {
  api(m_handle).queueResult(name, value);
}
void Scripted::setThrow(const char* name, bool on) { api(m_handle).setThrow(name, on ? 1 : 0); }
void Scripted::setDelayMs(const char* name, unsigned ms) { api(m_handle).setDelay(name, ms); }
void Scripted::setJournalEnabled(bool on) { api(m_handle).setJournal(on ? 1 : 0); }

std::vector<std::string> Scripted::journal() const {
  const ScriptedApi a = api(m_handle);
  std::vector<std::string> lines;
  // The size is read once, so lines added during the loop wait for the next call.
  const std::size_t n = a.journalSize();
  for (std::size_t i = 0; i < n; ++i) {
    char buf[1024];
    // A negative return drops the line, so the result can be shorter than n.
    if (a.journalLine(i, buf, sizeof(buf)) >= 0) lines.emplace_back(buf);
  }
  return lines;
}

std::size_t Scripted::callCount(const char* name) const { return api(m_handle).callCount(name); }
std::uint64_t Scripted::inputBytes() const { return api(m_handle).inputBytes(); }
void Scripted::setLostPackets(std::uint32_t lost, std::uint32_t total) {
  api(m_handle).setLost(lost, total);
}
int Scripted::deliverFrame(std::int32_t port, const std::uintptr_t* words) {
  return api(m_handle).deliverFrame(port, words);
}

Port::Port(PluginModule& module, std::uint32_t port, const std::string& tag,
           const std::string& name) {
  std::string error;
  if (!create(module, port, name, error)) throw std::runtime_error(error);
  // Runs only after create() has succeeded. The member templet hides the free function of that
  // name here, hence the qualified call.
  templet->setTempletFilterInfo(qvtest::templet(tag));
}

// Each line gets a newline, the last one too; an empty list gives an empty string.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace qvtest
