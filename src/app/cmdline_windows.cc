// Stop requests on Windows: Ctrl+C, Ctrl+Break and the closing of the
// console stand for the signals a POSIX console run stops on.
#include "app/cmdline.h"
#include "service/console.h"

namespace app {

struct StopOnSignals::Waiter {
  explicit Waiter(base::ContextPtr ctx) : Stop(std::move(ctx)) {}
  service::ConsoleStop Stop;
};

StopOnSignals::StopOnSignals(base::ContextPtr ctx, std::initializer_list<int>)
    : waiter_(std::make_unique<Waiter>(std::move(ctx))) {}

StopOnSignals::~StopOnSignals() = default;

}  // namespace app
