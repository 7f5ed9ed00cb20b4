// The lock and condition variable under ref_mutex.h on Windows: a slim
// reader/writer lock and a native condition variable (ref_mutex_win32.cpp;
// <windows.h> stays out of the library's headers). The C++ runtime's
// std::mutex and std::condition_variable go through a POSIX-thread
// emulation whose waits are kernel events with timeouts in whole, rounded
// milliseconds: a wake-up costs a kernel transition (under Wine a round
// trip to its server, ~70 us) and a timed wait ends ~1 ms late, which is
// what a live frame waits for its due time. Included by ref_mutex.h only.
#ifndef ORVA_REF_MUTEX_WIN32_H
#define ORVA_REF_MUTEX_WIN32_H

#include <chrono>

namespace orva_ref {
namespace native {

class Lock {
 public:
  void lock();
  void unlock();

 private:
  friend class Condition;
  void* srw_ = nullptr;  // an SRWLOCK, SRWLOCK_INIT
};

class Condition {
 public:
  void wait(Lock& lock);
  // False when `deadline` passed.
  bool wait_until(Lock& lock, std::chrono::steady_clock::time_point deadline);
  void notify_one();
  void notify_all();

 private:
  void* cv_ = nullptr;  // a CONDITION_VARIABLE, CONDITION_VARIABLE_INIT
};

}  // namespace native
}  // namespace orva_ref

#endif  // ORVA_REF_MUTEX_WIN32_H
