/*
 * Answers the program's questions to a POSIX system through libc calls; a stop signal only sets a
 * flag that stopRequested() reads, so ending the run is left to the code that polls it.
 */
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "system.h"

namespace qvplay {

namespace {

volatile sig_atomic_t g_stop = 0;

void onStopSignal(int) { g_stop = 1; }

}  // namespace

bool stopRequested() { return g_stop != 0; }

std::string currentDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

void installStopHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void setEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

std::string programDirectory() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte of the buffer is kept back for the one written at
  // buf[n].
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string path(buf);
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string makeTemporaryDirectory(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the name it chose over the X's in place, which is why it gets the string's own
  // storage and `pattern` is then the result.
  if (mkdtemp(&pattern[0]) == nullptr) return "";
  return pattern;
}

void removeEmptyDirectory(const std::string& path) { ::rmdir(path.c_str()); }

void releaseUnusedStack() {}

}  // namespace qvplay
