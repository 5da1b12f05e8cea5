/*
 * Pauses by polling an eventfd that the context's done callback writes, so one poll ends on either
 * the timeout or cancellation. Without the eventfd, pauses use the context's own Sleep.
 */
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>

#include "tray/sleeper.h"

namespace tray {

Sleeper::Sleeper(const base::ContextPtr& ctx)
    : ctx_(ctx), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.ok()) return;
  const int fd = wake_.get();
  on_done_.emplace(ctx_, [fd] {
    const eventfd_t one = 1;
    (void)::eventfd_write(fd, one);
  });
}

bool Sleeper::Sleep(std::chrono::milliseconds d) {
  if (!wake_.ok()) return ctx_->Sleep(d);
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (ctx_->Done()) return false;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{wake_.get(), POLLIN, 0};
    // A readable eventfd loops back to the Done check, which then returns false; EINTR loops and
    // recomputes the time left.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return ctx_->Sleep(deadline - std::chrono::steady_clock::now());
  }
}

}  // namespace tray
