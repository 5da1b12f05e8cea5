// A fixed set of threads that run the page's method calls, so that calls
// run side by side off the shell's own thread and a page that floods calls
// cannot make the process start more threads.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace settingsui {

class WorkerPool {
 public:
  // `threads` workers; at most `max_queued` calls wait for one.
  WorkerPool(int threads, size_t max_queued);
  // Runs what is queued, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn`; false (and `fn` not run) when the queue is full.
  bool Post(std::function<void()> fn);

 private:
  void Loop();

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t max_queued_;
  std::vector<std::thread> threads_;
};

}  // namespace settingsui
