/*
 * Runs posted closures on a fixed set of threads that share one bounded queue. Post adds a closure
 * and wakes one worker, and the destructor stops the workers and joins them.
 */
#include "settingsui/pool.h"

namespace settingsui {

WorkerPool::WorkerPool(int threads, size_t max_queued) : max_queued_(max_queued) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::Post(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.NotifyOne();
  return true;
}

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) cv_.Wait(lock);
      // The queue can be empty here only once stopping_ is set, so every worker drains what is
      // queued before it exits.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace settingsui
