// CTimerSnatchObject<TAction>: runs one action at a fixed interval on a
// thread of its own, counts the successful runs and tells the host through
// its splitter run-info callback when the series goes wrong or is done.
//
// Ownership: the adapter of a port owns it (the snapshot operations create,
// start, stop and delete it). It owns its copy of the action, its timer
// wheel (made and deleted by the ACE adapter base) and its thread.
// Threads: initProcData, releaseProcData and the destructor run on the
// owner's thread, one at a time; handle_timeout, svc and close run on the
// object's thread. The action and the notification callback are called on
// the object's thread only, while the wheel's recursive mutex is held.
// Not copyable; never restarted once released.
//
// While a run is in progress its thread can name the series' owner
// (qvRunningSeriesOwner), so the action's callee can tell whose series
// called it. On Windows a running thread keeps the module holding this code
// loaded, so that an unload never has to wait for it.
//
// TAction needs: unsigned long init(); unsigned long action();
// void release() const; unsigned long getChannelID() const; a copy
// constructor.
#ifndef TIMER_SNATCH_OBJECT_H
#define TIMER_SNATCH_OBJECT_H

#include <ace/Event_Handler_Handle_Timeout_Upcall.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>
#include <ace/Timer_Queue_Adapters.h>
#include <ace/Timer_Wheel_T.h>

#include <cstdint>
#include <iterator>
#include <new>
#include <vector>

#if defined(_WIN32)
#include <ace/Condition_Recursive_Thread_Mutex.h>
#include <ace/Reverse_Lock_T.h>
#include <ace/Time_Value_T.h>
#include <windows.h>
#endif

#include "host/qv_common.h"
#include "host/qv_host_types.h"
#include "host/qv_result_codes.h"
#include "qv_log.h"
#include "qv_mutex.h"
#include "series_clock.h"

// Which series' run is in progress on which thread, so that the action's
// callee can tell whose series called it. A small table under a leaf lock
// rather than thread-local storage: a module opened at run time gets
// dynamic TLS, whose accesses the thread sanitizer's runtime mishandles.
class CRunningSeries {
 public:
  // Never destroyed: a series thread may still leave its run while the
  // module's statics go at exit. It holds no memory while no series runs,
  // so an unloaded module leaves nothing behind.
  static CRunningSeries& instance() {
    alignas(CRunningSeries) static unsigned char storage[sizeof(CRunningSeries)];
    static CRunningSeries* const table = new (storage) CRunningSeries;
    return *table;
  }
  CRunningSeries(const CRunningSeries&) = delete;
  CRunningSeries& operator=(const CRunningSeries&) = delete;

  // The calling thread runs `owner`'s series until leave().
  void enter(const void* owner) {
    const QvLock lock(m_mutex);
    m_runs.push_back(Run{ACE_OS::thr_self(), owner});
  }
  void leave() {
    const QvLock lock(m_mutex);
    for (auto it = m_runs.rbegin(); it != m_runs.rend(); ++it) {
      if (ACE_OS::thr_equal(it->thread, ACE_OS::thr_self())) {
        m_runs.erase(std::next(it).base());
        if (m_runs.empty()) std::vector<Run>().swap(m_runs);
        return;
      }
    }
  }
  // The owner of the run in progress on the calling thread; null on any
  // other thread.
  const void* ownerHere() {
    const QvLock lock(m_mutex);
    for (auto it = m_runs.rbegin(); it != m_runs.rend(); ++it) {
      if (ACE_OS::thr_equal(it->thread, ACE_OS::thr_self())) return it->owner;
    }
    return nullptr;
  }

 private:
  CRunningSeries() = default;
  struct Run {
    ACE_thread_t thread;
    const void* owner;
  };
  QvMutex m_mutex;
  std::vector<Run> m_runs QV_GUARDED_BY(m_mutex);  // one per running series, a few at most
};
inline const void* qvRunningSeriesOwner() { return CRunningSeries::instance().ownerHere(); }

// Names `owner` as the running series' owner on this thread for its scope.
class CRunningSeriesScope {
 public:
  explicit CRunningSeriesScope(const void* owner) { CRunningSeries::instance().enter(owner); }
  ~CRunningSeriesScope() { CRunningSeries::instance().leave(); }
  CRunningSeriesScope(const CRunningSeriesScope&) = delete;
  CRunningSeriesScope& operator=(const CRunningSeriesScope&) = delete;
};

// A default-built wheel: 1024 spokes, 100 ms resolution, on the series
// clock. On Linux the adapter's condition waits on the same clock; on
// Windows the object runs a loop of its own (see svc).
typedef ACE_Timer_Wheel_T<ACE_Event_Handler*, ACE_Event_Handler_Handle_Timeout_Upcall,
                          ACE_SYNCH_RECURSIVE_MUTEX, QvSeriesTimePolicy>
    QvSeriesTimerWheel;
typedef ACE_Thread_Timer_Queue_Adapter<QvSeriesTimerWheel> QvSeriesTimerAdapter;

template <class TAction>
class CTimerSnatchObject : public QvSeriesTimerAdapter {
 public:
  // Copies `action`; starts nothing. `interval` is in milliseconds, `count`
  // the successful runs after which the series ends (0: no limit).
  // `runInfoCallback` may be null; a non-null one must stay callable until
  // releaseProcData or the destructor has returned. `owner` is what a run
  // names as its owner; it is not used otherwise.
  CTimerSnatchObject(const TAction& action, std::uint32_t interval, std::uint32_t count,
                     QvSplitterRunInfoCallback runInfoCallback, const void* owner = nullptr)
      : QvSeriesTimerAdapter(ACE_Thread_Manager::instance()),
        m_owner(owner),
        m_action(action),
        m_interval(interval),
        m_maxCount(count),
        m_count(0),
        m_timerId(-1),
        m_runInfoCallback(runInfoCallback),
        m_notifyArmed(1) {}

  // Ends a thread that is still running before the wheel and the action go.
  ~CTimerSnatchObject() override {
    if (m_threadStarted) stopThread("CTimerSnatchObject::~CTimerSnatchObject");
  }

  CTimerSnatchObject(const CTimerSnatchObject&) = delete;
  CTimerSnatchObject& operator=(const CTimerSnatchObject&) = delete;

  // Starts the thread and the repeating timer, first run at once. 0 when
  // the series runs; the action's init() code or QV_ERR_SERIES_TIMER otherwise, and then
  // no thread is left behind.
  std::uint32_t initProcData() {
    static const char kMethod[] = "CTimerSnatchObject::initProcData";
    const PortTag tag(channel());

    const unsigned long r = m_action.init();
    if (r != 0) {
      QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_ERROR, r, "[%s] %s action obj init failed.", kMethod,
                tag.c_str());
      return static_cast<std::uint32_t>(r);
    }

    holdModule();
    const int a = this->activate();
    if (a != 0) {
      QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_ERROR, a, "[%s] %s activate timer failed.", kMethod,
                tag.c_str());
      dropModule();
      m_action.release();
      return QV_ERR_SERIES_TIMER;
    }
#if defined(_WIN32)
    m_loopActive = true;
#endif
    m_threadStarted = true;

    long id = -1;
    {
      // The first run is due at once and could otherwise come before the id
      // is stored; the thread needs this mutex to dispatch.
      ACE_Guard<ACE_SYNCH_RECURSIVE_MUTEX> guard(this->mutex());
      // Whole seconds and the rest in microseconds: any 32-bit interval fits.
      const ACE_Time_Value repeat(static_cast<time_t>(m_interval / 1000),
                                  static_cast<suseconds_t>((m_interval % 1000) * 1000));
      id = this->schedule(this, nullptr, this->timer_queue()->gettimeofday(), repeat);
      if (id >= 0) m_timerId = static_cast<std::int32_t>(id);
      wakeLoop();
    }
    if (id >= 0) return 0;

    QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_ERROR, QV_ERR_SERIES_TIMER,
              "[%s] %s registe timer event failed.", kMethod, tag.c_str());
    this->deactivate();
    waitThread(kMethod);
    m_threadStarted = false;
    dropModule();
    m_action.release();
    return QV_ERR_SERIES_TIMER;
  }

  // Cancels the timer, ends the thread (waiting for a run in progress) and
  // releases the action. Also after the series ended by itself.
  void releaseProcData() {
    if (m_threadStarted) {
      stopThread("CTimerSnatchObject::releaseProcData");
    } else {
      m_action.release();
    }
  }

  // One run; on the object's thread. -1 ends the series: the wheel cancels
  // the timer itself (cancelling from here could deadlock with the owner).
  int handle_timeout(const ACE_Time_Value& /*current*/, const void* /*act*/) override {
    static const char kMethod[] = "CTimerSnatchObject::handle_timeout";
    const unsigned long r = runAction();
    switch (r) {
      case 0:
        m_notifyArmed = 1;
        if (m_maxCount == 0) return 0;
        ++m_count;
        if (m_count < m_maxCount) return 0;
        notify(QV_SERIES_FINISHED);
        QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_PROGRESS, 0, "[%s] %s finish series snatch.", kMethod,
                  PortTag(channel()).c_str());
        return -1;
      case QV_SNATCH_NO_CAPACITY:
        notify(QV_SERIES_NO_CAPACITY);
        QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_WARNING, r,
                  "[%s] %s hard disk has no capacity to snatch.", kMethod,
                  PortTag(channel()).c_str());
        return -1;
      case QV_SNATCH_RETRY:
        if (m_notifyArmed == 1) {
          notify(QV_SERIES_RETRY);
          m_notifyArmed = 0;
        }
        return 0;
      case QV_SNATCH_IGNORE:
        return 0;
      default:
        notify(QV_SERIES_FAILED);
        QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_ERROR, r, "[%s] %s series snatch failed.", kMethod,
                  PortTag(channel()).c_str());
        return -1;
    }
  }

  // The thread's body: the adapter's loop (on Windows, the object's own).
  int svc() override {
    QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_PROGRESS, 0, "[%s] %s proc media data timer begin.",
              "CTimerSnatchObject::svc", PortTag(channel()).c_str());
#if defined(_WIN32)
    return dispatchLoop();
#else
    return QvSeriesTimerAdapter::svc();
#endif
  }

#if defined(_WIN32)
  // Also ends the object's own loop.
  void deactivate() override {
    ACE_Guard<ACE_SYNCH_RECURSIVE_MUTEX> guard(this->mutex());
    m_loopActive = false;
    QvSeriesTimerAdapter::deactivate();
    wakeLoop();
  }
#endif

  // Called by ACE on the thread once svc has returned.
  int close(u_long /*flags*/ = 0) override {
    QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_PROGRESS, 0, "[%s] %s proc media data timer end.",
              "CTimerSnatchObject::close", PortTag(channel()).c_str());
    return 0;
  }

 private:
  // The action, with this series named as the run's owner meanwhile.
  unsigned long runAction() {
    const CRunningSeriesScope running(m_owner);
    return m_action.action();
  }

#if defined(_WIN32)
  // A reference to the module this code lies in, held while the thread
  // runs; released on the owner's thread after the join.
  void holdModule() {
    static const char anchor = 0;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &anchor, &m_module)) {
      m_module = nullptr;
    }
  }
  void dropModule() {
    if (m_module != nullptr) FreeLibrary(m_module);
    m_module = nullptr;
  }
#else
  void holdModule() {}
  void dropModule() {}
#endif

  std::uint32_t channel() const { return static_cast<std::uint32_t>(m_action.getChannelID()); }

  // The Windows loop sleeps on m_wake, which the adapter does not signal.
  // Called with mutex() held.
  void wakeLoop() {
#if defined(_WIN32)
    m_wake.signal();
#endif
  }

#if defined(_WIN32)
  // The adapter's loop, with one difference. ACE hands its condition the
  // wheel's next expiry as a plain time value, which the Windows condition
  // measures against the wall clock: that moment lies long past, so every
  // wait returns at once and the thread spins. Here the deadline keeps the
  // series clock's type, so the wait measures the remaining time on that
  // clock. Expiry runs with mutex() released, as in ACE.
  int dispatchLoop() {
    // ACE squeezes a wait into an int of milliseconds; a longer one just
    // comes round again.
    const ACE_Time_Value kLongestWait(3600);
    ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, guard, this->mutex(), -1);
    QvSeriesTimerWheel* const wheel = this->timer_queue();
    while (m_loopActive) {
      if (wheel->is_empty()) {
        m_wake.wait();
      } else {
        const ACE_Time_Value now = wheel->gettimeofday();
        const ACE_Time_Value earliest = wheel->earliest_time();
        if (earliest > now) {
          const ACE_Time_Value_T<QvSeriesTimePolicy> deadline(
              earliest - now > kLongestWait ? now + kLongestWait : earliest);
          m_wake.wait(&deadline);
        }
      }
      ACE_Reverse_Lock<ACE_SYNCH_RECURSIVE_MUTEX> unlocked(this->mutex());
      ACE_GUARD_RETURN(ACE_Reverse_Lock<ACE_SYNCH_RECURSIVE_MUTEX>, released, unlocked, -1);
      wheel->expire();
    }
    return 0;
  }
#endif

  void notify(std::uint32_t code) {
    if (m_runInfoCallback != nullptr) m_runInfoCallback(channel(), code, 0);
  }

  void waitThread(const char* method) {
    if (this->wait() == -1) {
      QV_LOG_IN(QV_FILE_PROC_MEDIA, QV_LOG_ERROR, QV_ERR_FAILED,
                "[%s] %s failed to wait for the timer to exit.", method,
                PortTag(channel()).c_str());
    }
  }

  // Cancel and deactivate take the adapter's mutex and the cancel waits on
  // the wheel's mutex for a run in progress; the thread then leaves its
  // loop and is joined.
  void stopThread(const char* method) {
    this->cancel(m_timerId);
    this->deactivate();
    waitThread(method);
    m_threadStarted = false;
    dropModule();
    m_action.release();
  }

  const void* const m_owner;  // named by each run; not used otherwise
  TAction m_action;
  std::uint32_t m_interval;  // milliseconds between two runs
  std::uint32_t m_maxCount;  // 0: no limit
  std::uint32_t m_count;     // successful runs; the object's thread only
  std::int32_t m_timerId;    // -1 until scheduled
  QvSplitterRunInfoCallback m_runInfoCallback;
  std::int32_t m_notifyArmed;    // 1 while the next QV_SNATCH_RETRY is to be notified
  bool m_threadStarted = false;  // owner's thread only: activated and not yet joined
#if defined(_WIN32)
  HMODULE m_module = nullptr;                           // held while the thread runs
  ACE_SYNCH_RECURSIVE_CONDITION m_wake{this->mutex()};  // the loop sleeps on it
  bool m_loopActive = true;                             // under mutex(): false ends the loop
#endif
};

#endif  // TIMER_SNATCH_OBJECT_H
