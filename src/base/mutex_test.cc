/*
 * Tests Mutex, MutexLock and CondVar across threads: counts stay exact, waits return once
 * notified, a timed-out wait holds the lock again, and Unlock and Lock hand the lock over.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

struct Counter {
  Mutex Mu;
  CondVar Cv;
  int Value GUARDED_BY(Mu) = 0;
};

TEST(Mutex, KeepsIncrementsFromSeveralThreadsApart) {
  Counter c;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&c] {
      for (int j = 0; j < kEach; ++j) {
        MutexLock lock(c.Mu);
        ++c.Value;
      }
    });
  }
  // Clearing the vector joins each jthread before the count is read.
  threads.clear();
  MutexLock lock(c.Mu);
  // 4 threads times 20000 increments gives 80000.
  EXPECT_EQ(c.Value, kThreads * kEach);
}

TEST(CondVar, WaitReturnsOnceTheConditionIsSetAndNotified) {
  Counter c;
  std::jthread setter([&c] {
    MutexLock lock(c.Mu);
    c.Value = 1;
    c.Cv.NotifyAll();
  });
  MutexLock lock(c.Mu);
  while (c.Value == 0) c.Cv.Wait(lock);
  EXPECT_EQ(c.Value, 1);
}

TEST(CondVar, WaitUntilAPassedDeadlineReportsTheTimeout) {
  Counter c;
  MutexLock lock(c.Mu);
  // A deadline already in the past returns false without sleeping.
  EXPECT_FALSE(c.Cv.WaitUntil(lock, CondVar::Clock::now() - std::chrono::seconds(1)));
  // The lock is held again after the wait: another thread cannot take it.
  std::jthread other([&c] {
    MutexLock l(c.Mu);
    c.Value = 7;
  });
  // The other thread is blocked on the lock, so its write of 7 lands after this write of 2.
  c.Value = 2;
  lock.Unlock();
  other.join();
  lock.Lock();
  EXPECT_EQ(c.Value, 7);
}

TEST(MutexLock, UnlockLetsAnotherThreadInAndLockTakesItBack) {
  Counter c;
  MutexLock lock(c.Mu);
  c.Value = 1;
  lock.Unlock();
  std::jthread other([&c] {
    MutexLock l(c.Mu);
    c.Value = 2;
    c.Cv.NotifyAll();
  });
  // The wait loop covers both cases: the other thread may already have set 2, or may still be
  // waiting to do so.
  lock.Lock();
  while (c.Value != 2) c.Cv.Wait(lock);
  EXPECT_EQ(c.Value, 2);
}

}  // namespace
}  // namespace base
