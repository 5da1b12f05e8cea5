#include "hub/workqueue.h"

namespace hub {

bool WorkQueue::Put(const base::ContextPtr& ctx, Item item) {
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return items_.size() < capacity_ || ctx->Done(); });
  if (ctx->Done()) return false;
  items_.push_back(std::move(item));
  cv_.notify_all();
  return true;
}

void WorkQueue::PutResumed(Item item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
  cv_.notify_all();
}

std::optional<WorkQueue::Item> WorkQueue::Take(const base::ContextPtr& ctx) {
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || ctx->Done(); });
  if (ctx->Done()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return item;
}

std::optional<WorkQueue::Item> WorkQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return item;
}

size_t WorkQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace hub
