// qvplay: a host program for the filter plug-in. It loads the module by
// path, as a host framework does, and plays files and streams through it.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "console.h"
#include "libav_log.h"
#include "options.h"
#include "plugin_host.h"
#include "run_support.h"
#include "system.h"

int main(int argc, char** argv) {
  using namespace qvplay;
  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "qvplay: error: %s\n(see qvplay --help)\n", error.c_str());
    return 2;
  }
  if (options.command == Command::kHelp) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }

  resolveOutputPaths(options);
  // Before any source or the playback library uses FFmpeg.
  routeLibavLog();
  // The host library reads QV_LOG_FILE when it writes; set it before the
  // module can log anything.
  if (!options.logFile.empty()) setEnvironment("QV_LOG_FILE", options.logFile);
  // The reference library reads its live-latency choice when a stream
  // starts playing (the plug-in's table cannot carry it).
  if (options.liveLowest) setEnvironment("ORVA_REF_LIVE_LATENCY", "lowest");

  Locations where;
  where.modulePath = options.modulePath.empty() ? defaultModulePath() : options.modulePath;
  where.basePath = options.basePath.empty() ? defaultBasePath() : options.basePath;
  // The plug-in appends "ThirdPart\..." to the base as it is.
  char last = where.basePath.back();
  if (last != '/' && last != '\\') where.basePath += '/';
  if (options.tag.empty()) options.tag = defaultTag(where.basePath);

  Console::instance().enableProgress(!options.noProgress &&
                                     (options.progress || stdoutIsTerminal()));
  installStopHandlers();
  switch (options.command) {
    case Command::kPlay:
    case Command::kStream:
      return runPlayer(options, where);
    case Command::kWall:
      return runWall(options, where);
    case Command::kCheck:
      return runCheck(options, where);
    default:
      return 2;
  }
}
