// The Windows lock and condition variable of ref_mutex_win32.h.
#include <windows.h>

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
  // Whole milliseconds, rounded up: a wait that times out never ends
  // before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const DWORD timeout = ms < INFINITE ? static_cast<DWORD>(ms) : INFINITE - 1;
  return SleepConditionVariableSRW(Cv(&cv_), Srw(&lock.srw_), timeout, 0) != 0;
}

void Condition::notify_one() { WakeConditionVariable(Cv(&cv_)); }
void Condition::notify_all() { WakeAllConditionVariable(Cv(&cv_)); }

}  // namespace native
}  // namespace orva_ref
