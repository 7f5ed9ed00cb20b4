// A thread of the library's own (a player's demux and presentation
// threads, a stream record's writer) that its owner waits for. One file per
// platform: ref_thread_posix.cpp wraps std::thread; on Windows
// (ref_thread_win32.cpp) the wait ends when the thread's work is done, not
// when the thread has left, and the thread holds a reference on the library
// until it leaves: a module that frees its ports from DllMain (the loader
// lock held, so no thread can leave) does not deadlock, and the library is
// not unmapped under a thread on its way out. Start, Join and Detach belong
// to the owner's thread (or to whoever the owner hands the object to).
#ifndef ORVA_REF_THREAD_H
#define ORVA_REF_THREAD_H

#include <cstddef>
#include <functional>
#include <memory>

namespace orva_ref {

// Stack reserved for each library thread, on every platform: the deepest
// work is one decoder call on the demux thread. The defaults (8 MiB of
// address space under glibc, 2 MiB on Windows from the exe's header) would
// make the stacks, not the pictures, the edge of a 32-bit host's ports.
constexpr std::size_t kLibraryThreadStack = 1024 * 1024;

class LibraryThread {
 public:
  LibraryThread();
  ~LibraryThread();  // detaches a thread still running
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;

  // Runs `body` on a new thread (kLibraryThreadStack of stack); false when
  // none can be made. Bodies catch what they throw; one that escapes ends
  // its thread as if the body had returned, with a line in the log.
  bool Start(std::function<void()> body);
  bool Running() const;  // started, and neither joined nor detached
  bool IsCurrent() const;
  // Waits until the body has returned.
  void Join();
  void Detach();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs `body`, which waits for threads that are not library threads (SDL's
// audio thread), where that wait can end: on POSIX at once; on Windows on
// a library thread nobody waits for, since the caller may hold the loader
// lock (a module cleaning up from DllMain), under which no thread leaves.
void RunWhereThreadsCanLeave(std::function<void()> body);

}  // namespace orva_ref

#endif  // ORVA_REF_THREAD_H
