// The library's lock and condition variable (ref_mutex.h) on the
// platform's primitives: a timed wait never times out early and reports
// the timeout, a notification wakes a waiter with the lock taken again,
// and NotifyAll wakes every waiter.
#include "ref_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace orva_ref {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

TEST(RefMutexTest, TimedWaitEndsAtItsDeadlineAndNotBefore) {
  Mutex mu;
  CondVar cv;
  // Past, sub-millisecond, between two milliseconds and longer.
  for (const microseconds wait : {microseconds(-500), microseconds(0), microseconds(300),
                                  microseconds(2500), microseconds(12000)}) {
    MutexLock lock(mu);
    const Clock::time_point deadline = Clock::now() + wait;
    // A wakeup without a notification may come: wait again, as callers
    // do, a few times.
    bool woken = true;
    for (int i = 0; woken && i < 100; ++i) woken = cv.WaitUntil(mu, deadline);
    EXPECT_FALSE(woken) << wait.count() << " us";
    EXPECT_GE(Clock::now(), deadline) << wait.count() << " us";
    EXPECT_LT(Clock::now() - deadline, std::chrono::seconds(2)) << wait.count() << " us";
  }
}

TEST(RefMutexTest, NotifiedWaitReturnsWithTheLockHeld) {
  // Two threads hand a turn back and forth; each reads and writes the
  // shared count only with the lock held, so a wait that returned without
  // the lock or lost a notification shows as a wrong count or a hang.
  Mutex mu;
  CondVar cv;
  int turn = 0;  // 0: main's, 1: the other's
  long count = 0;
  constexpr int kRounds = 2000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      MutexLock lock(mu);
      while (turn != 1) cv.Wait(mu);
      const long seen = count;
      std::this_thread::yield();
      count = seen + 1;
      turn = 0;
      cv.NotifyOne();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    MutexLock lock(mu);
    turn = 1;
    cv.NotifyOne();
    // A deadline far off: only the notification ends the wait in time.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (turn != 0) EXPECT_TRUE(cv.WaitUntil(mu, deadline) || turn == 0);
    ++count;
  }
  other.join();
  EXPECT_EQ(count, 2L * kRounds);
}

TEST(RefMutexTest, NotifyAllWakesEveryWaiter) {
  Mutex mu;
  CondVar cv;
  bool go = false;
  int waiting = 0;
  int done = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      MutexLock lock(mu);
      ++waiting;
      cv.NotifyAll();
      while (!go) cv.Wait(mu);
      ++done;
    });
  }
  {
    MutexLock lock(mu);
    while (waiting < 4) cv.Wait(mu);
    go = true;
    cv.NotifyAll();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace orva_ref
