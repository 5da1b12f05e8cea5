/*
 * Cancellable contexts with optional deadlines. A context ends once, with an error and a cause,
 * and then runs the callbacks registered through OnDone. A child registers such a callback on its
 * parent, so ending the parent ends the child with the same error. A child unregisters when it
 * ends or is destroyed. Deadlines are either applied at once or handed to a single detached timer
 * thread that holds weak references. Sleep and Wait block on the context's condition variable
 * until it ends.
 */
#include "base/context.h"

#include <queue>
#include <thread>

namespace base {
namespace {
Error CanceledError() { return Error("context canceled").Tagged(kCanceled); }
Error DeadlineError() { return Error("context deadline exceeded").Tagged(kDeadlineExceeded); }

}  // namespace

// One thread for the whole process that ends contexts whose deadline passed.
// It holds weak references, so a context that is dropped early costs nothing.
class ContextDeadlineTimer {
 public:
  static ContextDeadlineTimer& Get() {
    static auto* timer = new ContextDeadlineTimer();  // never destroyed: the thread outlives main
    return *timer;
  }

  // The timer thread is started lazily with the first deadline. The notify lets a waiting Loop
  // recheck whether the new entry is now the earliest.
  void Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    entries_.push(Entry{when, std::move(ctx)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point When;
    std::weak_ptr<Context> Ctx;
    // Together with std::greater this makes the queue a min-heap, so top() is the earliest
    // deadline.
    bool operator>(const Entry& o) const { return When > o.When; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = entries_.top().When;
      if (Context::Clock::now() < when) {
        // After waking, the loop reads top() again, since an earlier entry may have arrived or the
        // wake may be spurious.
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = entries_.top().Ctx;
      entries_.pop();
      // The lock is dropped while Finish runs callbacks, so that Add can be called meanwhile
      // without waiting on this thread.
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->Finish(DeadlineError(), std::nullopt);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
  bool started_ = false;
};

ContextPtr Context::Background() { return std::make_shared<Context>(PrivateTag{}, std::nullopt); }

ContextPtr Context::Child() { return WithDeadlineOpt(std::nullopt); }

ContextPtr Context::WithDeadline(Clock::time_point deadline) { return WithDeadlineOpt(deadline); }

ContextPtr Context::WithDeadlineOpt(std::optional<Clock::time_point> deadline) {
  // The child keeps the earlier of its parent's deadline and the one asked for. With the parent at
  // +5s and a request for +10s, or no request, the child gets +5s.
  if (deadline_ && (!deadline || *deadline_ < *deadline)) deadline = deadline_;
  auto child = std::make_shared<Context>(PrivateTag{}, deadline);
  std::weak_ptr<Context> weak_child = child;
  // If the parent has already ended, OnDone runs this at once and returns 0, which finishes the
  // child before it is linked.
  uint64_t reg = OnDone([this, weak_child] {
    if (auto c = weak_child.lock()) {
      std::optional<Error> err, cause;
      {
        std::lock_guard lock(mu_);
        err = err_;
        cause = cause_;
      }
      // The child takes the parent's error, or "canceled" if the parent has none yet, and the
      // parent's cause.
      c->Finish(err ? *err : CanceledError(), cause);
    }
  });
  {
    std::lock_guard lock(child->mu_);
    child->parent_ = weak_from_this();
    child->parent_reg_ = reg;
  }
  // A child already ended by its parent needs no timer; a deadline already past ends the child
  // here instead of through the thread.
  if (deadline && !child->Done()) {
    if (*deadline <= Clock::now()) {
      child->Finish(DeadlineError(), std::nullopt);
    } else {
      ContextDeadlineTimer::Get().Add(*deadline, child);
    }
  }
  return child;
}

Context::~Context() {
  // A child dropped while its parent runs unhooks itself from the parent.
  std::shared_ptr<Context> parent = parent_.lock();
  // parent_reg_ is 0 when the callback was run at once, so there is nothing to remove.
  if (parent && parent_reg_ != 0) parent->RemoveOnDone(parent_reg_);
}

void Context::Cancel() { Finish(CanceledError(), std::nullopt); }

void Context::Cancel(Error cause) { Finish(CanceledError(), std::move(cause)); }

// Only the first call takes effect; later calls return unchanged. The cause defaults to the error.
// The callbacks are moved out and run without the lock, in id order, while running_ and the thread
// id let RemoveOnDone wait for them.
void Context::Finish(Error err, std::optional<Error> cause) {
  std::map<uint64_t, Callback> callbacks;
  std::shared_ptr<Context> parent;
  uint64_t parent_reg = 0;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
    cause_ = cause ? std::move(cause) : err_;
    callbacks.swap(callbacks_);
    running_ = true;
    running_thread_ = std::this_thread::get_id();
    parent = parent_.lock();
    parent_reg = parent_reg_;
  }
  // Wakes Sleep and Wait before the callbacks run.
  cv_.notify_all();
  for (auto& [id, cb] : callbacks) cb();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  // The parent no longer needs to wake this context.
  if (parent && parent_reg != 0) parent->RemoveOnDone(parent_reg);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

Context::Clock::duration Context::Remaining(Clock::duration fallback) const {
  if (!deadline_) return fallback;
  auto left = *deadline_ - Clock::now();
  // The remaining time is clamped at zero once the deadline has passed; with no deadline the
  // fallback is returned.
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

uint64_t Context::OnDone(Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  // On a context that has already ended, the callback runs at once on the caller's thread, and 0
  // is returned.
  cb();
  return 0;
}

bool Context::RemoveOnDone(uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  // The callback may be running on the cancelling thread: wait for it, so
  // that whatever it touches outlives it (unless we are that thread).
  if (running_ && running_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !running_; });
  }
  return false;
}

bool Context::Sleep(Clock::duration d) const {
  std::unique_lock lock(mu_);
  // The predicate form returns whether the context ended, so Sleep is true only when the whole
  // duration passed first.
  return !cv_.wait_for(lock, d, [this] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

}  // namespace base
