// bench_meter: runs one command and measures what the process used, for the
// rows of the benchmark table that compare whole programs (qvplay, ffmpeg).
//
//   bench_meter --report FILE [--rss-every MS --rss-out FILE] -- COMMAND [ARG...]
//
// The report holds one line of key=value pairs: exit status, wall seconds,
// user and system CPU seconds of the command (all its threads), and its peak
// resident set in KiB, all from wait4() of that one child. With --rss-every
// the child's VmRSS is sampled into the rss file as "ms kib" lines, which
// shows whether memory grows during a run.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_meter --report FILE [--rss-every MS --rss-out FILE] -- COMMAND "
               "[ARG...]\n");
  return 2;
}

// VmRSS of `pid` in KiB, or -1 once the process is gone.
long residentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reportPath;
  std::string rssPath;
  long rssEveryMs = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--report") {
      reportPath = argv[++i];
    } else if (arg == "--rss-every") {
      rssEveryMs = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--rss-out") {
      rssPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc || reportPath.empty() || (rssEveryMs > 0) != !rssPath.empty()) return usage();

  std::FILE* rss = nullptr;
  if (rssEveryMs > 0) {
    rss = std::fopen(rssPath.c_str(), "w");
    if (rss == nullptr) {
      std::perror(rssPath.c_str());
      return 2;
    }
  }

  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[i], argv + i);
    std::perror(argv[i]);
    _exit(127);
  }

  // Polls rather than blocks so that the samples keep their pace.
  const long stepMs = rssEveryMs > 0 ? rssEveryMs : 10;
  int status = 0;
  rusage usage = {};
  while (true) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) {
      std::perror("wait4");
      return 2;
    }
    if (rss != nullptr) {
      const long kib = residentKib(pid);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
      if (kib >= 0) std::fprintf(rss, "%lld %ld\n", static_cast<long long>(ms), kib);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (rss != nullptr) std::fclose(rss);

  const int exitCode =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  std::FILE* report = std::fopen(reportPath.c_str(), "w");
  if (report == nullptr) {
    std::perror(reportPath.c_str());
    return 2;
  }
  std::fprintf(report, "exit=%d wall=%.3f user=%.3f sys=%.3f maxrss_kib=%ld\n", exitCode, wall,
               seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
  std::fclose(report);
  return exitCode;
}
