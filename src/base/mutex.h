// A mutex, its scoped lock and a condition variable that Clang's
// thread-safety analysis understands (base/thread_annotations.h). They are
// std::mutex and std::condition_variable underneath, with nothing added at
// run time.
//
//   base::Mutex mu_;
//   base::CondVar cv_;
//   std::deque<Item> items_ GUARDED_BY(mu_);
//
//   base::MutexLock lock(mu_);
//   while (items_.empty()) cv_.Wait(lock);
//
// Wait with a loop over the condition in the locked scope, not a predicate
// function: the analysis sees a lambda as a function of its own, which does
// not hold the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds the lock (for code it
  // cannot follow); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its scope. Unlock and Lock let a scope leave the lock for a
// while (to call out without it) and take it back; the destructor releases
// it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for a base::Mutex. Each wait releases the lock while
// it sleeps and holds it again when it returns; it may return spuriously, so
// callers loop over their condition.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  // `lock` must hold its mutex.
  void Wait(MutexLock& lock) {
    std::unique_lock<std::mutex> l(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False when `deadline` passed, true when woken (or spuriously) before it.
  bool WaitUntil(MutexLock& lock, Clock::time_point deadline) {
    std::unique_lock<std::mutex> l(lock.mu_.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
