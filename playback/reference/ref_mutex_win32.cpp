// The Windows lock and condition variable of ref_mutex_win32.h.
#include <windows.h>

#include <algorithm>

#include "ref_mutex.h"

namespace orva_ref {
namespace native {

namespace {
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*),
              "the lock and the condition variable are one pointer each");
PSRWLOCK Srw(void** p) { return reinterpret_cast<PSRWLOCK>(p); }
PCONDITION_VARIABLE Cv(void** p) { return reinterpret_cast<PCONDITION_VARIABLE>(p); }
}  // namespace

void Lock::lock() { AcquireSRWLockExclusive(Srw(&srw_)); }
void Lock::unlock() { ReleaseSRWLockExclusive(Srw(&srw_)); }

void Condition::wait(Lock& lock) {
  SleepConditionVariableSRW(Cv(&cv_), Srw(&lock.srw_), INFINITE, 0);
}

bool Condition::wait_until(Lock& lock, std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return false;
  // Timeouts are whole milliseconds: the nearest one (at least one), so
  // the wake lands as close to the deadline as it can. One that ends a
  // little before the deadline counts as a wakeup (the caller looks at its
  // condition and waits again); only a wait past the deadline times out.
  const auto ms =
      std::max<long long>(1, std::chrono::round<std::chrono::milliseconds>(left).count());
  const DWORD timeout = ms < INFINITE ? static_cast<DWORD>(ms) : INFINITE - 1;
  if (SleepConditionVariableSRW(Cv(&cv_), Srw(&lock.srw_), timeout, 0) != 0) return true;
  return std::chrono::steady_clock::now() < deadline;
}

void Condition::notify_one() { WakeConditionVariable(Cv(&cv_)); }
void Condition::notify_all() { WakeAllConditionVariable(Cv(&cv_)); }

}  // namespace native
}  // namespace orva_ref
