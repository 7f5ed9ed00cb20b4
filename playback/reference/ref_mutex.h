// The library's locks: the platform's lock (ref_mutex_posix.h,
// ref_mutex_win32.h) and std::recursive_mutex as capabilities that Clang's
// thread-safety analysis understands, a scoped lock, a lock
// that can be released around a call, and a condition variable that waits
// on a Mutex. With -Wthread-safety the compiler then checks that each field
// is touched only with the lock that guards it held, that each *Locked
// function is called with its lock held, and (with -Wthread-safety-beta)
// that locks are taken in their declared order. Other compilers see plain
// locks.
#ifndef ORVA_REF_MUTEX_H
#define ORVA_REF_MUTEX_H

#include <chrono>
#include <mutex>

// The platform's lock and condition variable (native::Lock,
// native::Condition).
#if defined(_WIN32)
#include "ref_mutex_win32.h"
#else
#include "ref_mutex_posix.h"
#endif

#if defined(__clang__)
#define REF_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define REF_THREAD_ANNOTATION(x)
#endif

#define REF_CAPABILITY(x) REF_THREAD_ANNOTATION(capability(x))
#define REF_SCOPED_CAPABILITY REF_THREAD_ANNOTATION(scoped_lockable)
#define REF_GUARDED_BY(x) REF_THREAD_ANNOTATION(guarded_by(x))
#define REF_REQUIRES(...) REF_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REF_ACQUIRE(...) REF_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define REF_RELEASE(...) REF_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REF_EXCLUDES(...) REF_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define REF_ACQUIRED_BEFORE(...) REF_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REF_ACQUIRED_AFTER(...) REF_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REF_RETURN_CAPABILITY(x) REF_THREAD_ANNOTATION(lock_returned(x))
#define REF_NO_THREAD_SAFETY_ANALYSIS REF_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orva_ref {

class REF_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() REF_ACQUIRE() { mu_.lock(); }
  void Unlock() REF_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  native::Lock mu_;
};

// For a lock that the thread holding it may take again (a callback that
// calls back in); the analysis sees it as an ordinary lock.
class REF_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() REF_ACQUIRE() { mu_.lock(); }
  void Unlock() REF_RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a lock for a scope.
template <typename M>
class REF_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mu) REF_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ScopedLock() REF_RELEASE() { mu_.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& mu_;
};
using MutexLock = ScopedLock<Mutex>;
using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

// Holds a Mutex for a scope, and may let it go before the scope ends or
// around a call (Unlock, then Lock again).
class REF_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) REF_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~UniqueMutexLock() REF_RELEASE() {
    if (locked_) mu_.Unlock();
  }
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void Unlock() REF_RELEASE() {
    locked_ = false;
    mu_.Unlock();
  }
  void Lock() REF_ACQUIRE() {
    mu_.Lock();
    locked_ = true;
  }

 private:
  Mutex& mu_;
  bool locked_ = true;
};

// A condition variable whose waits release and retake a Mutex the caller
// holds. A caller waiting for a condition loops on it (wakeups may be
// spurious), so the condition is read with the lock held where the
// analysis sees it.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REF_REQUIRES(mu) { cv_.wait(mu.mu_); }
  // False when `deadline` passed.
  bool WaitUntil(Mutex& mu, Clock::time_point deadline) REF_REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, deadline);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  native::Condition cv_;
};

}  // namespace orva_ref

#endif  // ORVA_REF_MUTEX_H
