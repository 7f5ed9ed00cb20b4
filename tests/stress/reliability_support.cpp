/*
 * Gives the suites their process-level helpers: hang detection, thread counts, log counting,
 * scratch directories and media. Much of it works by asking the running process about itself
 * through /proc and the dynamic loader. The watchdog waits on its own thread and, at its limit,
 * prints stacks through the same shell helper that runs ffmpeg for the media files. Thread checks
 * come in pairs: a baseline taken before the work, then a bounded wait for the count to fall back
 * to it. Setup helpers report failure by throwing, while the polling helpers return what they last
 * saw.
 */
#include "reliability_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "qv_test_support.h"

extern char** environ;

namespace qvrel {

namespace {

// Returns the command's exit status, or -1 when the shell could not be started or was ended by a
// signal.
int runShell(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child is reaped; status means
  // nothing before that.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The shell picks the tool: gdb, then eu-stack, then just each thread's name and wait channel from
// /proc. The final redirection sends the output of whichever branch ran to stderr, and gdb reads
// /dev/null so it cannot stop for input.
void dumpAllStacks() {
  // A debugger started by this process may attach to it even where ptrace
  // is limited to ancestors.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  const std::string command =
      "if command -v gdb >/dev/null 2>&1; then gdb -p " + pid +
      " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' </dev/null 2>&1;"
      " elif command -v eu-stack >/dev/null 2>&1; then eu-stack -p " +
      pid +
      " 2>&1;"
      " else for t in /proc/" +
      pid + "/task/*; do echo \"$t $(cat $t/comm) $(cat $t/wchan 2>/dev/null)\"; done; fi 1>&2";
  std::fprintf(stderr, "---- stacks of all threads of process %s ----\n", pid.c_str());
  std::fflush(stderr);
  runShell(command);
  std::fprintf(stderr, "---- end of stacks ----\n");
  std::fflush(stderr);
}

// m_thread is declared last in the class, so the mutex, condition variable and flag exist before
// run() touches them. Keep that order.
Watchdog::Watchdog(std::chrono::seconds limit, std::string what)
    : m_limit(limit), m_what(std::move(what)), m_thread([this] { run(); }) {}

// The flag is set under the mutex so run() cannot miss the wakeup between testing it and sleeping.
// Past the limit run() keeps the mutex until the process ends, so a late disarm blocks here.
Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disarmed = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

void Watchdog::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate makes spurious wakeups harmless, and a true result means disarmed, not timed
  // out.
  if (m_cv.wait_for(lock, m_limit, [this] { return m_disarmed; })) return;
  std::fprintf(stderr, "WATCHDOG: %s did not finish within %lld s: deadlock or hang\n",
               m_what.c_str(), static_cast<long long>(m_limit.count()));
  std::fflush(stderr);
  dumpAllStacks();
  std::fprintf(stderr, "WATCHDOG: failing the run\n");
  std::fflush(stderr);
  // Skips destructors and exit handlers, which could block on the very locks that hang.
  std::_Exit(124);
}

// Returns -1 when the task directory cannot be opened; the dot entries are not threads.
int threadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int baselineThreadCount() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return threadCount();
}

// Builds "tid:name " pairs; a thread that ends during the listing may appear with an empty name.
std::string threadNames() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out += entry.path().filename().string() + ":" + name + " ";
  }
  return out;
}

// Waits only for a fall: a count already below the target is returned at once, so the caller's
// equality check still sees it.
int waitForThreadCount(int count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int now = threadCount();
  while (now > count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = threadCount();
  }
  return now;
}

// Tests the condition at least once, even with a zero limit, on the calling thread.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// mkdtemp replaces the X characters in place, so it needs a writable buffer. If it fails, the
// constructor throws and no destructor runs.
TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Directories made read-only by a test must become removable again.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // Permissions are added before the increment, because the increment is what opens the
  // subdirectory.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(m_path, ignored);
}

CountingLog::CountingLog(Predicate keep, std::size_t maxKept)
    : m_keep(std::move(keep)), m_maxKept(maxKept) {
  qvSetLogSink(&CountingLog::sink, this);
}

CountingLog::~CountingLog() { qvSetLogSink(nullptr, nullptr); }

// The predicate runs before the lock is taken, so it may query this object without deadlock but
// gets no protection from m_mutex. A record counts once per registered text, however often the
// text occurs in it.
void CountingLog::sink(const QvLogRecord& record, void* self) {
  auto* log = static_cast<CountingLog*>(self);
  const bool keep = log->m_keep && log->m_keep(record);
  std::lock_guard<std::mutex> lock(log->m_mutex);
  ++log->m_total;
  ++log->m_byFileLevel[record.file + "/" + std::to_string(record.level)];
  for (auto& text : log->m_texts) {
    if (record.message.find(text.first) != std::string::npos) ++text.second;
  }
  if (keep && log->m_kept.size() < log->m_maxKept) log->m_kept.push_back(record);
}

std::size_t CountingLog::total() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_total;
}

void CountingLog::countText(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_texts.emplace(text, 0);
}

// An unregistered text throws, so a misspelt one cannot pass for a count of zero.
std::size_t CountingLog::containing(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_texts.find(text);
  if (it == m_texts.end()) throw std::logic_error("text not counted: " + text);
  return it->second;
}

std::size_t CountingLog::byFileLevel(const std::string& file, int level) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_byFileLevel.find(file + "/" + std::to_string(level));
  return it == m_byFileLevel.end() ? 0 : it->second;
}

std::vector<QvLogRecord> CountingLog::kept() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_kept;
}

// The lock is held while ffmpeg runs, so a second caller waits instead of starting another. Map
// entries do not move, so the returned reference stays valid.
const std::string& mediaPath(Media media) {
  static std::mutex mutex;
  static std::map<Media, std::string> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(media);
  if (it != made.end()) return it->second;

  const std::string dir = qvtest::testRoot() + "reliability_media";
  std::filesystem::create_directories(dir);
  const std::string path = dir + (media == Media::kMp4 ? "/clip.mp4" : "/clip.ts");
  if (!std::filesystem::exists(path)) {
    // Written under a private name and renamed, so a suite running at the
    // same time never sees half a file.
    const std::string part = path + "." + std::to_string(getpid()) + ".part";
    // The format is given explicitly because the .part name has no extension ffmpeg could choose
    // one from.
    const std::string format = media == Media::kMp4 ? "mp4" : "mpegts";
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi "
        "-i sine=frequency=440 -t 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 "
        "-c:a aac -shortest -f " +
        format + " '" + part + "'";
    if (runShell(command) != 0) throw std::runtime_error("ffmpeg failed: " + command);
    std::filesystem::rename(part, path);
  }
  return made.emplace(media, path).first->second;
}

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

CTempletFilterInfo referenceTemplet() {
  return qvtest::templet("reference", "liborva_reference.so");
}

std::string referenceLibraryPath() {
  return qvtest::libraryPath("reference", "liborva_reference.so");
}

void pinMediaLibraries() {
  void* reference = dlopen(referenceLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (reference == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  std::vector<std::string> codecs;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("/libavcodec.so") != std::string::npos ||
            name.find("/libSDL2-2.0.so") != std::string::npos) {
          static_cast<std::vector<std::string>*>(out)->push_back(name);
        }
        return 0;
      },
      &codecs);
  if (codecs.empty()) throw std::runtime_error("libavcodec not loaded by the reference library");
  // RTLD_NOLOAD takes the copy already mapped and RTLD_NODELETE keeps it there, so this must come
  // before the reference library is closed.
  for (const std::string& name : codecs)
    dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  dlclose(reference);
}

// Unset, empty, non-numeric, zero and negative values give the fallback; fractions such as 2.5 are
// accepted.
double stressSeconds(double fallback) {
  const char* text = std::getenv("QV_STRESS_SECONDS");
  if (text == nullptr || *text == 0) return fallback;
  const double value = std::atof(text);
  return value > 0 ? value : fallback;
}

}  // namespace qvrel
