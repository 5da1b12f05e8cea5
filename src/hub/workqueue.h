// Jobs waiting for the print worker, first in first out.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "hub/messages.h"

namespace hub {

// Put waits while the queue holds `capacity` jobs; PutResumed (used at
// start, before any Put) never waits, so any number of jobs kept from the
// last run fit and still print first. Items are small: a job's document
// stays in its file and the worker reads it when it prints, except without
// a state folder, where the document travels with the item. Safe from
// several threads.
class WorkQueue {
 public:
  struct Item {
    hub::Job Job;                    // without its "pdf" text
    std::optional<std::string> PDF;  // only when no state folder keeps it
  };
  explicit WorkQueue(size_t capacity) : capacity_(capacity) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False when `ctx` ended before there was room.
  bool Put(const base::ContextPtr& ctx, Item item);
  void PutResumed(Item item);
  // The next job, or none once `ctx` has ended.
  std::optional<Item> Take(const base::ContextPtr& ctx);
  // The next job when one is waiting, without waiting.
  std::optional<Item> TryTake();
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Item> items_ GUARDED_BY(mu_);
};

}  // namespace hub
