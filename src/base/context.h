// Cancellation, deadlines and wake-ups shared by every task of a process.
//
// A Context is created as a root (Background) or as a child of another one.
// Cancelling a context cancels its children. A context with a deadline is
// cancelled with kDeadlineExceeded when the deadline passes. Blocking code
// registers a wake-up (OnDone) to close a socket, kill a child process or
// notify a condition variable when the context ends. All methods are safe to
// call from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

// Tags of the two ways a context ends; Err() carries one of them.
inline const ErrorTag kCanceled{"context canceled"};
inline const ErrorTag kDeadlineExceeded{"context deadline exceeded"};

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // A root context that is never cancelled unless Cancel is called on it.
  static ContextPtr Background();

  // A child that ends when this context ends, or when Cancel is called on it.
  ContextPtr Child();
  // A child that also ends at `deadline` (or at this context's deadline when
  // that comes first).
  ContextPtr WithDeadline(Clock::time_point deadline);
  ContextPtr WithTimeout(Clock::duration timeout) { return WithDeadline(Clock::now() + timeout); }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends this context and its children. `cause` is what Cause() returns; the
  // default is the plain "context canceled". Only the first call counts.
  void Cancel();
  void Cancel(Error cause);

  bool Done() const;
  // Empty while running; "context canceled" or "context deadline exceeded"
  // (tagged kCanceled or kDeadlineExceeded) once done.
  std::optional<Error> Err() const;
  // Empty while running; the cause given to Cancel once done (Err() when
  // none was given).
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // The time left until the deadline, or `fallback` when there is none; never
  // negative.
  Clock::duration Remaining(Clock::duration fallback) const;

  // Registers `cb` to run once when the context ends. When it has already
  // ended, `cb` runs now, on this thread. Returns an id for RemoveOnDone.
  // The callback runs on the cancelling thread with no lock held.
  uint64_t OnDone(Callback cb);
  // Unregisters; returns false when the callback already ran or is running.
  bool RemoveOnDone(uint64_t id);

  // Waits `d`; returns true when the whole time passed, false when the
  // context ended first.
  bool Sleep(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

 private:
  struct PrivateTag {};

 public:
  Context(PrivateTag, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

 private:
  friend class ContextDeadlineTimer;
  ContextPtr WithDeadlineOpt(std::optional<Clock::time_point> deadline);
  void Finish(Error err, std::optional<Error> cause);

  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Error> cause_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Callback> callbacks_;
  // Set while Finish runs the callbacks, so RemoveOnDone can wait for them.
  bool running_ = false;
  std::thread::id running_thread_;
  // Parent registration, so a finished child unhooks itself.
  std::weak_ptr<Context> parent_;
  uint64_t parent_reg_ = 0;
};

// RAII registration of a wake-up: runs `cb` if the context ends while the
// guard lives; unregisters on destruction.
class OnDoneGuard {
 public:
  OnDoneGuard(const ContextPtr& ctx, Context::Callback cb)
      : ctx_(ctx), id_(ctx->OnDone(std::move(cb))) {}
  ~OnDoneGuard() { ctx_->RemoveOnDone(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_;
};

}  // namespace base
