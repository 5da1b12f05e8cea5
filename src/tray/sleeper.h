// The pause between two polls. The tray sleeps through it all day long, so
// it is waited for in one system call with no lock to take afterwards (a
// condition variable's timed wait costs a second call to release its mutex
// on every wake-up), and still ends as soon as the tray stops.
#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/fd.h"

namespace tray {

class Sleeper {
 public:
  // Pauses that end early when `ctx` ends. Must not outlive `ctx`'s owner's
  // wish to cancel it: the registration is removed when the Sleeper goes.
  explicit Sleeper(const base::ContextPtr& ctx);
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Waits for `d`. True when the time passed, false once the context has
  // ended (at once when it had ended already).
  bool Sleep(std::chrono::milliseconds d);

 private:
  base::ContextPtr ctx_;
  base::Fd wake_;  // readable once ctx_ has ended; not open: ctx_->Sleep is used
  std::optional<base::OnDoneGuard> on_done_;  // after wake_: removed before it closes
};

}  // namespace tray
