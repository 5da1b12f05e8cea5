/*
 * A bounded first-in-first-out queue guarded by one mutex and one condition variable. The same
 * condition variable serves both waiting producers and waiting consumers, so every change notifies
 * all waiters. Put and Take block until there is room or an item, or until their context ends.
 */
#include "hub/workqueue.h"

namespace hub {

bool WorkQueue::Put(const base::ContextPtr& ctx, Item item) {
  // Registers a callback that wakes all waiters when `ctx` ends, so a thread blocked in Wait
  // rechecks Done.
  base::OnDoneGuard wake(ctx, [this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  while (items_.size() >= capacity_ && !ctx->Done()) cv_.Wait(lock);
  // An ended context wins even if room appeared at the same time, so the item is not queued.
  if (ctx->Done()) return false;
  items_.push_back(std::move(item));
  cv_.NotifyAll();
  return true;
}

void WorkQueue::PutResumed(Item item) {
  base::MutexLock lock(mu_);
  // Capacity is ignored here, so the queue may exceed it.
  items_.push_back(std::move(item));
  cv_.NotifyAll();
}

std::optional<WorkQueue::Item> WorkQueue::Take(const base::ContextPtr& ctx) {
  base::OnDoneGuard wake(ctx, [this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  while (items_.empty() && !ctx->Done()) cv_.Wait(lock);
  if (ctx->Done()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  // Wakes any Put waiting for room.
  cv_.NotifyAll();
  return item;
}

std::optional<WorkQueue::Item> WorkQueue::TryTake() {
  base::MutexLock lock(mu_);
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  cv_.NotifyAll();
  return item;
}

size_t WorkQueue::Size() const {
  base::MutexLock lock(mu_);
  return items_.size();
}

}  // namespace hub
