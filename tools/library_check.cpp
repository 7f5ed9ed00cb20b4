// `qvplay check LIBRARY [SAMPLE]`: opens a playback library the way the
// plug-in's loader does and tells which plug-in features it can serve;
// with a sample file it also plays it directly through the library.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "console.h"
#include "host/orva_interface.h"
#include "hostlib/orva_table.h"
#include "orva_sys.h"
#include "run_support.h"
#include "system.h"

namespace qvplay {

namespace {

// An argument that is an existing file or contains a slash of either kind is used as it stands, so
// a mistyped path comes back unchanged and runCheck reports it as missing. Anything else is taken
// as a tag. basePath has to end in a separator, since none is added here.
std::string resolveLibrary(const std::string& arg, const Options& o, const Locations& where) {
  if (isFile(arg) || arg.find_first_of("/\\") != std::string::npos) return arg;
  // A bare tag: the library the plug-in would load for it.
  return where.basePath + "ThirdPart/orva/" + arg + "/" + o.dll;
}

// Open, play, position and snapshot of `sample`, directly through the
// library and without a window. Returns the number of failed steps.
// Needs the required functions; GetPlayTime and Snatch may be missing.
int trySample(const tagOrvaInterface& t, const std::string& sample) {
  Console& con = Console::instance();
  auto getLastErr = t.ORVA_FILTER_GetLastErr;
  auto getPort = t.ORVA_FILTER_GetPort;
  auto freePort = t.ORVA_FILTER_FreePort;
  auto openFile = t.ORVA_FILTER_OpenFile;
  auto closeFile = t.ORVA_FILTER_CloseFile;
  auto play = t.ORVA_FILTER_Play;
  auto stop = t.ORVA_FILTER_Stop;
  auto totalTime = t.ORVA_FILTER_GetTotalTime;
  auto playTime = t.ORVA_FILTER_GetPlayTime;
  auto snatch = t.ORVA_FILTER_Snatch;

  // A port number of -1 means none was given out. From here on each early return has to give the
  // port back, and close the file once it is open.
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
  // One deadline serves both waits below: time spent waiting for the position is no longer there
  // for repeating the snapshot.
  auto deadline = steady_clock::now() + seconds(5);
  std::int32_t total = totalTime(port);
  std::int32_t now = 0;
  if (playTime != nullptr) {
    // The loop keeps the last value read in now, so a position still at or below zero after the
    // deadline shows that play never advanced.
    while ((now = playTime(port)) <= 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  // A total of zero or less is sorted out first, which keeps the division in the last branch from
  // dividing by zero.
  if (total <= 0) {
    con.line("sample: total time not known");
    ++failed;
  } else if (playTime == nullptr) {
    con.line("sample: total time %ld; no GetPlayTime", static_cast<long>(total));
  } else if (now <= 0) {
    con.line("sample: position did not move (total %ld)", static_cast<long>(total));
    ++failed;
  } else {
    // The LL constant widens the product: a position of 30000000 times 100 does not fit in 32
    // bits. Position 1500 of 60000 prints 2%.
    con.line("sample: position %ld of %ld (%ld%%)", static_cast<long>(now),
             static_cast<long>(total), static_cast<long>(now * 100LL / total));
  }

  if (snatch == nullptr) {
    con.line("sample: snapshot skipped (no Snatch)");
  } else {
    const std::string dir = makeTemporaryDirectory("qvplay-check");
    if (dir.empty()) {
      // Having no place to write the picture says nothing about the library, so it does not count
      // as a failed step.
      con.line("sample: snapshot skipped (no temporary directory)");
    } else {
      std::string path = dir + "/check.bmp";
      bool ok = false;
      // Snatch is tried at least once even when the deadline has passed, then again every 50 ms
      // while it returns zero and time is left.
      while (!(ok = snatch(port, path.c_str(), 0) != 0) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      long long size = 0;
      if (!ok) {
        con.line("sample: snapshot failed, error %ld", static_cast<long>(getLastErr()));
        // A nonzero return is not enough for a pass: the file must also exist and hold at least
        // one byte.
        ++failed;
      } else if (!fileSize(path, size) || size == 0) {
        con.line("sample: Snatch reported success but wrote no picture");
        ++failed;
      } else {
        con.line("sample: snapshot ok (%lld bytes)", size);
      }
      // The picture goes first because the directory must be empty to be removed. If no picture
      // was written, the call merely fails and its result is ignored.
      std::remove(path.c_str());
      removeEmptyDirectory(dir);
    }
  }
  stop(port);
  closeFile(port);
  freePort(port);
  return failed;
}

}  // namespace

// Returns 0 only for a usable library whose sample, if one was given, passed every step. The
// caller must supply at least one file argument, as files[0] is read unchecked.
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
  // Value-initialised, so every entry starts out null; trySample relies on null to recognise a
  // missing optional function.
  tagOrvaInterface table{};
  const std::uint32_t present = qvhost::orvaFillTable(module, table);
  const std::uint32_t missingRequired = kOrvaRequiredFunctions & ~present;
  // The last mask drops bits that belong to no function. With all = 1111, required = 0011 and
  // present = 0101, missingRequired is 0010 and missingOptional is 1000.
  const std::uint32_t missingOptional =
      ~kOrvaRequiredFunctions & ~present & qvhost::kOrvaAllFunctions;
  con.line("functions: %d of %d present", qvhost::orvaFunctionCount(present), ORVA_FUNCTION_COUNT);
  if (missingRequired == 0) {
    con.line("required: all %d present", qvhost::orvaFunctionCount(kOrvaRequiredFunctions));
  } else {
    con.line("required: missing %s; the plug-in refuses this library",
             qvhost::orvaFunctionNames(missingRequired).c_str());
  }
  if (missingOptional != 0) {
    con.line("optional missing: %s", qvhost::orvaFunctionNames(missingOptional).c_str());
  }

  for (const tagOrvaCapabilityNeeds& c : kOrvaCapabilities) {
    const std::string label = std::string(c.name) + ":";
    const std::uint32_t missing = orvaMissingFor(c.capability, present);
    // A missing required function overrides the row's own result, because a refused library serves
    // no capability at all.
    if (missingRequired != 0) {
      con.line("%-12s no (the library is refused)", label.c_str());
    } else if (missing == 0) {
      con.line("%-12s yes", label.c_str());
    } else {
      con.line("%-12s no (missing %s)", label.c_str(), qvhost::orvaFunctionNames(missing).c_str());
      // The plug-in gates each operation on its own row: say which of this
      // capability's operations it still serves, when it has several.
      int operations = 0;
      // Counted beforehand because a capability with a single operation gets no detail lines; they
      // would only repeat the line above.
      for (const tagOrvaOperationNeeds& op : kOrvaOperations) {
        if (op.capability == c.capability) ++operations;
      }
      for (const tagOrvaOperationNeeds& op : kOrvaOperations) {
        if (op.capability != c.capability || operations < 2) continue;
        const std::uint32_t lacking = orvaMissingFor(op.operation, present);
        if (lacking == 0) {
          con.line("  %-20s yes", (std::string(op.name) + ":").c_str());
        } else {
          con.line("  %-20s no (missing %s)", (std::string(op.name) + ":").c_str(),
                   qvhost::orvaFunctionNames(lacking).c_str());
        }
      }
    }
  }

  int status = 0;
  bool sampleFailed = false;
  // Calls through the table are made only when no required function is missing, since an absent
  // one may have left a null pointer.
  if (missingRequired == 0) {
    if (!table.ORVA_FILTER_Init()) {
      con.line("init: failed, error %ld", static_cast<long>(table.ORVA_FILTER_GetLastErr()));
      con.error("Init of %s fails; the plug-in cannot use it", path.c_str());
      status = 1;
    } else {
      con.line("init: ok");
      if (o.files.size() > 1) {
        int failed = trySample(table, o.files[1]);
        con.line("sample: %s", failed == 0 ? "ok" : "failed");
        // Kept apart from status so that the verdict can tell a sample that failed from a library
        // that is unusable; both end in exit status 1.
        sampleFailed = failed != 0;
      }
      // Cleanup pairs with a successful Init alone and comes after the sample has freed its port.
      table.ORVA_FILTER_Cleanup();
    }
    // Having all required functions does not settle this: the library must also be able to start
    // some kind of play. It is asked even after Init failed, so both errors can appear.
    if (!orvaLibraryUsable(present)) {
      con.error("%s can start neither file nor stream play; the plug-in cannot use it",
                path.c_str());
      status = 1;
    }
  } else {
    con.error("%s lacks required functions: %s", path.c_str(),
              qvhost::orvaFunctionNames(missingRequired).c_str());
    status = 1;
  }
  // The table's pointers lead into the module, so it is unloaded only after the last call through
  // them.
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
