#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

struct Counter {
  Mutex mu;
  CondVar cv;
  int value GUARDED_BY(mu) = 0;
};

TEST(Mutex, KeepsIncrementsFromSeveralThreadsApart) {
  Counter c;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&c] {
      for (int j = 0; j < kEach; ++j) {
        MutexLock lock(c.mu);
        ++c.value;
      }
    });
  }
  threads.clear();
  MutexLock lock(c.mu);
  EXPECT_EQ(c.value, kThreads * kEach);
}

TEST(CondVar, WaitReturnsOnceTheConditionIsSetAndNotified) {
  Counter c;
  std::jthread setter([&c] {
    MutexLock lock(c.mu);
    c.value = 1;
    c.cv.NotifyAll();
  });
  MutexLock lock(c.mu);
  while (c.value == 0) c.cv.Wait(lock);
  EXPECT_EQ(c.value, 1);
}

TEST(CondVar, WaitUntilAPassedDeadlineReportsTheTimeout) {
  Counter c;
  MutexLock lock(c.mu);
  EXPECT_FALSE(c.cv.WaitUntil(lock, CondVar::Clock::now() - std::chrono::seconds(1)));
  // The lock is held again after the wait: another thread cannot take it.
  std::jthread other([&c] {
    MutexLock l(c.mu);
    c.value = 7;
  });
  c.value = 2;
  lock.Unlock();
  other.join();
  lock.Lock();
  EXPECT_EQ(c.value, 7);
}

TEST(MutexLock, UnlockLetsAnotherThreadInAndLockTakesItBack) {
  Counter c;
  MutexLock lock(c.mu);
  c.value = 1;
  lock.Unlock();
  std::jthread other([&c] {
    MutexLock l(c.mu);
    c.value = 2;
    c.cv.NotifyAll();
  });
  lock.Lock();
  while (c.value != 2) c.cv.Wait(lock);
  EXPECT_EQ(c.value, 2);
}

}  // namespace
}  // namespace base
