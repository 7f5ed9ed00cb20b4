// `qvplay check LIBRARY [SAMPLE]`: opens a playback library the way the
// plug-in's loader does and tells which plug-in features it can serve;
// with a sample file it also plays it directly through the library.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"
#include "host/orva_interface.h"
#include "orva_sys.h"
#include "run_support.h"

namespace qvplay {

namespace {

struct Entry {
  const char* name;  // without the ORVA_FILTER_ prefix
  bool required;
  void* address = nullptr;
};

struct Feature {
  const char* name;
  std::vector<const char*> needs;
};

// What each feature of the plug-in calls in the library.
const std::vector<Feature>& features() {
  static const std::vector<Feature> list = {
      {"file play",
       {"GetPort", "FreePort", "OpenFile", "Play", "PlaySound", "SetVolume", "GetLastErr"}},
      {"stream play",
       {"GetPort", "FreePort", "OpenStream", "Play", "PlaySound", "SetVolume", "StartRecord",
        "InputData", "GetLastErr"}},
      {"control",
       {"GetTotalTime", "GetPlayTime", "SetPlayTime", "Play", "FastPlay", "SlowPlay", "OneByOne",
        "Pause", "Resume", "GetLastErr"}},
      {"sound", {"PlaySound", "StopSound", "SetVolume", "GetLastErr"}},
      {"record", {"StartRecord", "StopRecord", "GetLastErr"}},
      {"snapshots", {"Snatch", "GetLastErr"}},
      {"frames", {"SetDecVideoCallBack", "GetLastErr"}},
      {"statistics", {"GetLostPacketRate", "ResetLostPacketRate", "GetLastErr"}},
  };
  return list;
}

std::string resolveLibrary(const std::string& arg, const Options& o, const Locations& where) {
  if (isFile(arg) || arg.find('/') != std::string::npos) return arg;
  // A bare tag: the library the plug-in would load for it.
  return where.basePath + "ThirdPart/orva/" + arg + "/" + o.dll;
}

class LibraryTable {
 public:
  explicit LibraryTable(ORVA_MODULE module) {
#define QVPLAY_ENTRY(name, required) m_entries.push_back({#name, (required) != 0});
    ORVA_FUNCTION_LIST(QVPLAY_ENTRY)
#undef QVPLAY_ENTRY
    for (Entry& e : m_entries) {
      std::string full = std::string("ORVA_FILTER_") + e.name;
      e.address = ORVA_dlsym(module, full.c_str());
    }
  }
  const std::vector<Entry>& entries() const { return m_entries; }
  void* find(const char* name) const {
    for (const Entry& e : m_entries) {
      if (std::string(e.name) == name) return e.address;
    }
    return nullptr;
  }
  template <class Fn>
  Fn fn(const char* name) const {
    return reinterpret_cast<Fn>(find(name));
  }

 private:
  std::vector<Entry> m_entries;
};

std::string join(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Open, play, position and snapshot of `sample`, directly through the
// library and without a window. Returns the number of failed steps.
int trySample(const LibraryTable& t, const std::string& sample) {
  Console& con = Console::instance();
  auto getLastErr = t.fn<PFN_ORVA_FILTER_GetLastErr>("GetLastErr");
  auto getPort = t.fn<PFN_ORVA_FILTER_GetPort>("GetPort");
  auto freePort = t.fn<PFN_ORVA_FILTER_FreePort>("FreePort");
  auto openFile = t.fn<PFN_ORVA_FILTER_OpenFile>("OpenFile");
  auto closeFile = t.fn<PFN_ORVA_FILTER_CloseFile>("CloseFile");
  auto play = t.fn<PFN_ORVA_FILTER_Play>("Play");
  auto stop = t.fn<PFN_ORVA_FILTER_Stop>("Stop");
  auto totalTime = t.fn<PFN_ORVA_FILTER_GetTotalTime>("GetTotalTime");
  auto playTime = t.fn<PFN_ORVA_FILTER_GetPlayTime>("GetPlayTime");
  auto snatch = t.fn<PFN_ORVA_FILTER_Snatch>("Snatch");

  std::int32_t port = getPort();
  if (port == -1) {
    con.line("sample: GetPort failed, error %ld", static_cast<long>(getLastErr()));
    return 1;
  }
  int failed = 0;
  if (!openFile(port, sample.c_str())) {
    con.line("sample: open failed, error %ld", static_cast<long>(getLastErr()));
    freePort(port);
    return 1;
  }
  con.line("sample: open ok");
  if (!play(port, 0)) {
    con.line("sample: play failed, error %ld", static_cast<long>(getLastErr()));
    closeFile(port);
    freePort(port);
    return 1;
  }
  con.line("sample: play ok (headless)");

  using namespace std::chrono;
  auto deadline = steady_clock::now() + seconds(5);
  std::int32_t total = totalTime(port);
  std::int32_t now = 0;
  if (playTime != nullptr) {
    while ((now = playTime(port)) <= 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  if (total <= 0) {
    con.line("sample: total time not known");
    ++failed;
  } else if (playTime == nullptr) {
    con.line("sample: total time %ld; no GetPlayTime", static_cast<long>(total));
  } else if (now <= 0) {
    con.line("sample: position did not move (total %ld)", static_cast<long>(total));
    ++failed;
  } else {
    con.line("sample: position %ld of %ld (%ld%%)", static_cast<long>(now),
             static_cast<long>(total), static_cast<long>(now * 100LL / total));
  }

  if (snatch == nullptr) {
    con.line("sample: snapshot skipped (no Snatch)");
  } else {
    char dir[] = "/tmp/qvplay-check-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      con.line("sample: snapshot skipped (no temporary directory)");
    } else {
      std::string path = std::string(dir) + "/check.bmp";
      bool ok = false;
      while (!(ok = snatch(port, path.c_str(), 0) != 0) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      struct stat st;
      if (!ok) {
        con.line("sample: snapshot failed, error %ld", static_cast<long>(getLastErr()));
        ++failed;
      } else if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        con.line("sample: Snatch reported success but wrote no picture");
        ++failed;
      } else {
        con.line("sample: snapshot ok (%lld bytes)", static_cast<long long>(st.st_size));
      }
      std::remove(path.c_str());
      ::rmdir(dir);
    }
  }
  stop(port);
  closeFile(port);
  freePort(port);
  return failed;
}

}  // namespace

int runCheck(const Options& o, const Locations& where) {
  Console& con = Console::instance();
  const std::string path = resolveLibrary(o.files[0], o, where);
  std::string error;
  if (o.files.size() > 1 && !checkReadableFile(o.files[1], error)) {
    con.error("%s", error.c_str());
    return 1;
  }
  if (!isFile(path)) {
    con.error("no library file %s", path.c_str());
    return 1;
  }
  con.line("library: %s", path.c_str());
  ORVA_MODULE module = ORVA_dlopen(path.c_str());
  if (module == nullptr) {
    con.error("%s does not load: %s (system error %ld); the plug-in cannot use it", path.c_str(),
              ORVA_dlerror(), ORVA_getlasterr());
    return 1;
  }
  LibraryTable table(module);
  std::vector<std::string> missingRequired, missingOptional;
  for (const Entry& e : table.entries()) {
    if (e.address == nullptr) (e.required ? missingRequired : missingOptional).push_back(e.name);
  }
  con.line("functions: %d of %d present",
           ORVA_FUNCTION_COUNT - static_cast<int>(missingRequired.size() + missingOptional.size()),
           ORVA_FUNCTION_COUNT);
  if (missingRequired.empty()) {
    con.line("required: all 13 present");
  } else {
    con.line("required: missing %s; the plug-in refuses this library",
             join(missingRequired).c_str());
  }
  if (!missingOptional.empty()) con.line("optional missing: %s", join(missingOptional).c_str());

  int status = 0;
  bool sampleFailed = false;
  for (const Feature& f : features()) {
    std::vector<std::string> missing;
    for (const char* need : f.needs) {
      if (table.find(need) == nullptr) missing.push_back(need);
    }
    if (!missingRequired.empty()) {
      con.line("%-12s no (the library is refused)", (std::string(f.name) + ":").c_str());
    } else if (missing.empty()) {
      con.line("%-12s yes", (std::string(f.name) + ":").c_str());
    } else {
      con.line("%-12s no (missing %s)", (std::string(f.name) + ":").c_str(), join(missing).c_str());
    }
  }

  if (missingRequired.empty()) {
    auto init = table.fn<PFN_ORVA_FILTER_Init>("Init");
    auto cleanup = table.fn<PFN_ORVA_FILTER_Cleanup>("Cleanup");
    auto getLastErr = table.fn<PFN_ORVA_FILTER_GetLastErr>("GetLastErr");
    if (!init()) {
      con.line("init: failed, error %ld", static_cast<long>(getLastErr()));
      con.error("Init of %s fails; the plug-in cannot use it", path.c_str());
      status = 1;
    } else {
      con.line("init: ok");
      if (o.files.size() > 1) {
        int failed = trySample(table, o.files[1]);
        con.line("sample: %s", failed == 0 ? "ok" : "failed");
        sampleFailed = failed != 0;
      }
      cleanup();
    }
  } else {
    con.error("%s lacks required functions: %s", path.c_str(), join(missingRequired).c_str());
    status = 1;
  }
  ORVA_dlclose(module);
  if (status != 0) {
    con.line("verdict: not usable by the plug-in");
  } else if (sampleFailed) {
    con.line("verdict: usable by the plug-in, but the sample did not play");
    status = 1;
  } else {
    con.line("verdict: usable by the plug-in");
  }
  return status;
}

}  // namespace qvplay
