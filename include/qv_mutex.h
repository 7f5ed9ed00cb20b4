// The plug-in's lock: an ACE_Thread_Mutex that Clang's thread-safety
// analysis understands, so that the fields each lock guards are checked at
// compile time (-Wthread-safety).
#ifndef QV_MUTEX_H
#define QV_MUTEX_H

#include <ace/Thread_Mutex.h>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

class QV_CAPABILITY("mutex") QvMutex {
 public:
  QvMutex() = default;
  QvMutex(const QvMutex&) = delete;
  QvMutex& operator=(const QvMutex&) = delete;

  // -1 when the mutex cannot be taken (ACE's convention).
  int acquire() QV_ACQUIRE() { return m_mutex.acquire(); }
  void release() QV_RELEASE() { m_mutex.release(); }

 private:
  ACE_Thread_Mutex m_mutex;
};

// Holds a QvMutex for a scope. Callers test locked() and give up when the
// mutex could not be taken; the analysis treats the scope as locked either
// way, which is safe because a failed scope touches no guarded field.
class QV_SCOPED_CAPABILITY QvLock {
 public:
  explicit QvLock(QvMutex& mutex) QV_ACQUIRE(mutex)
      : m_mutex(mutex), m_locked(mutex.acquire() != -1) {}
  ~QvLock() QV_RELEASE() {
    if (m_locked) m_mutex.release();
  }
  QvLock(const QvLock&) = delete;
  QvLock& operator=(const QvLock&) = delete;

  bool locked() const { return m_locked; }

 private:
  QvMutex& m_mutex;
  bool m_locked;
};

#endif  // QV_MUTEX_H
