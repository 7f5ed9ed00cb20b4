// qvplay: a host program for the filter plug-in. It loads the module by
// path, as a host framework does, and plays files and streams through it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "console.h"
#include "options.h"
#include "plugin_host.h"

namespace qvplay {

namespace {

volatile sig_atomic_t g_stop = 0;

void onStopSignal(int) { g_stop = 1; }

}  // namespace

bool stopRequested() { return g_stop != 0; }

void installStopHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool checkReadableFile(const std::string& path, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "cannot open " + path + ": not a regular file";
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace qvplay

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

  // The host library reads QV_LOG_FILE when it writes; set it before the
  // module can log anything.
  if (!options.logFile.empty()) setenv("QV_LOG_FILE", options.logFile.c_str(), 1);

  Locations where;
  where.modulePath = options.modulePath.empty() ? defaultModulePath() : options.modulePath;
  where.basePath = options.basePath.empty() ? defaultBasePath() : options.basePath;
  // The plug-in appends "ThirdPart\..." to the base as it is.
  char last = where.basePath.back();
  if (last != '/' && last != '\\') where.basePath += '/';

  Console::instance().enableProgress(!options.noProgress &&
                                     (options.progress || isatty(STDOUT_FILENO) == 1));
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
