// Stop requests on POSIX: the signals, taken by a thread of their own.
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <ctime>

#include "app/cmdline.h"

namespace app {

struct StopOnSignals::Waiter {
  sigset_t Set;
  sigset_t Old;
  std::jthread Thread;
};

StopOnSignals::StopOnSignals(base::ContextPtr ctx, std::initializer_list<int> signals)
    : waiter_(std::make_unique<Waiter>()) {
  sigemptyset(&waiter_->Set);
  for (int s : signals) sigaddset(&waiter_->Set, s);
  pthread_sigmask(SIG_BLOCK, &waiter_->Set, &waiter_->Old);
  waiter_->Thread = std::jthread([set = waiter_->Set, ctx = std::move(ctx)](std::stop_token stop) {
    // Polls with a short wait so that the destructor can end this thread
    // without sending it a signal of its own.
    const timespec wait{0, 100'000'000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig > 0) {
        ctx->Cancel(
            base::Errorf("stopped by signal {}", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?"));
      }
    }
  });
}

StopOnSignals::~StopOnSignals() {
  waiter_->Thread.request_stop();
  waiter_->Thread.join();
  pthread_sigmask(SIG_SETMASK, &waiter_->Old, nullptr);
}

}  // namespace app
