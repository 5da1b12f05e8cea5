// Running the agent under systemd (a Type=notify unit).
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace service {

// The agent as the service runs it: it runs until `ctx` ends (or it fails),
// calls `ready` once it is up, and returns its outcome.
using RunFunc = std::function<base::Status(base::ContextPtr ctx, std::function<void()> ready)>;

// Whether the process was started by systemd as a notify service
// (NOTIFY_SOCKET is set and not empty).
bool IsService();

struct RunOptions {
  // How long a stop waits for the run function before giving up on it.
  // Zero means 15 seconds.
  std::chrono::milliseconds StopWait{0};
};

// Runs `run` as the service's main work and returns the process exit code.
//
// `ready` sends READY=1 to systemd. SIGTERM and SIGINT cancel the run's
// context: STOPPING=1 is sent, and the call waits for the run function at most
// `stop_wait` and returns 0. When the run function ends by itself, the call
// returns 1 if it failed (so Restart=on-failure starts the agent again) and 0
// otherwise.
//
// Call it from the main thread before other threads exist: it blocks SIGTERM
// and SIGINT in the calling thread, and every thread started afterwards
// inherits that mask, so the signals are only ever taken through its own
// signalfd. The previous mask is put back before it returns. A run function
// that has not ended when the call gives up keeps running on a detached
// thread; the caller is expected to exit.
int RunAsService(RunFunc run, RunOptions opts = {});

}  // namespace service
