// Running the agent as the system's service: a Type=notify unit of systemd
// on Linux, a service of the service control manager on Windows.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace service {

// The agent as the service runs it: it runs until `ctx` ends (or it fails),
// calls `ready` once it is up, and returns its outcome.
using RunFunc = std::function<base::Status(base::ContextPtr ctx, std::function<void()> ready)>;

// Whether the process was started by the service manager.
//
// Linux: systemd started it as a notify service (NOTIFY_SOCKET is set and
// not empty).
// Windows: its parent process is services.exe in session 0. The dispatcher
// is not asked: outside the service manager it takes seconds to refuse.
bool IsService();

struct RunOptions {
  // How long a stop waits for the run function before giving up on it.
  // Zero means 15 seconds.
  std::chrono::milliseconds StopWait{0};
  // Windows: the name the dispatcher runs the service under; empty means
  // kServiceName.
  std::string ServiceName{};
};

// Runs `run` as the service's main work and returns the process exit code.
//
// Linux: `ready` sends READY=1 to systemd. SIGTERM and SIGINT cancel the
// run's context: STOPPING=1 is sent, and the call waits for the run function
// at most `stop_wait` and returns 0. When the run function ends by itself,
// the call returns 1 if it failed (so Restart=on-failure starts the agent
// again) and 0 otherwise.
//
// Call it from the main thread before other threads exist: it blocks SIGTERM
// and SIGINT in the calling thread, and every thread started afterwards
// inherits that mask, so the signals are only ever taken through its own
// signalfd. The previous mask is put back before it returns. A run function
// that has not ended when the call gives up keeps running on a detached
// thread; the caller is expected to exit.
//
// Windows: hands the main thread to the service dispatcher. The service is
// reported running once the run function has started (`ready` does
// nothing); a stop or shutdown cancels the run's context, reports a stop
// pending with a 20-second wait hint and waits for the run function at most
// `stop_wait`; the service then stops with exit code 0, or with the
// service-specific exit code 1 when the run function failed by itself, so
// that the recovery actions start it again. Returns 0 once the service has
// stopped, 1 when the dispatcher could not start (the process was not
// started by the service manager).
int RunAsService(RunFunc run, RunOptions opts = {});

}  // namespace service
