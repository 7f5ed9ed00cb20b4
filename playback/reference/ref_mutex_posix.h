// The lock and condition variable under ref_mutex.h on POSIX systems: the
// standard library's. Included by ref_mutex.h only.
#ifndef ORVA_REF_MUTEX_POSIX_H
#define ORVA_REF_MUTEX_POSIX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orva_ref {
namespace native {

class Lock {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  friend class Condition;
  std::mutex mu_;
};

class Condition {
 public:
  void wait(Lock& lock) {
    std::unique_lock<std::mutex> held(lock.mu_, std::adopt_lock);
    cv_.wait(held);
    held.release();  // still held: the caller's
  }
  // False when `deadline` passed.
  bool wait_until(Lock& lock, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> held(lock.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace native
}  // namespace orva_ref

#endif  // ORVA_REF_MUTEX_POSIX_H
