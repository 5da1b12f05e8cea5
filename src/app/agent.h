// The running agent: builds every piece in a fixed order, wires the hub
// client's hooks to the status board, the error reporter, the connection
// check and the printing engine, serves the status and API sockets, and runs
// the hub client until the run context ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "errreport/crash.h"
#include "errreport/reporter.h"
#include "logfile/writer.h"

namespace app {

// Raises what the process may hold open to what the agent needs: the limit
// of open files on POSIX (net::RaiseOpenFileLimit); nothing on Windows,
// whose handles have no per-process limit to raise.
base::Status RaiseProcessLimits();

// One run of the agent. Run starts the pieces in order and returns once the
// agent has stopped; Stop is the one way out, in this order:
//   1. the agent context is cancelled, which ends the hub client, the
//      sockets and every job;
//   2. the socket tasks and the restart timer are joined;
//   3. the crash handlers are taken down and the error reports still being
//      sent are flushed (at most errreport::kFlushTimeout, 2 s);
//   4. the log is closed, last, so every step above can still log.
// No thread outlives the object.
class Agent {
 public:
  // `config_path` is absolute. With `console` on, log lines also go to
  // standard output.
  Agent(std::string config_path, bool console);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Stops the agent if Run has not (when an exception left Run).
  ~Agent();

  // Runs the agent until `ctx` ends. Returns success after a normal stop,
  // the repair error (tagged appapi::kRepaired) after pairing again from the
  // settings window, and the failure otherwise. Call once.
  base::Status Run(const base::ContextPtr& ctx);

 private:
  base::Status RunStarted(const config::Config& cfg, const base::ContextPtr& ctx);
  void StartReporting(const config::Config& cfg);
  // Restarts the agent a second after pairing again from the window.
  void StopForRepair();
  void Stop();

  const std::string config_path_;
  const std::string home_;
  const bool console_;

  std::shared_ptr<logfile::Writer> writer_;
  std::vector<std::shared_ptr<base::Sink>> sinks_;
  // Until the error reporter is set up: the text log only.
  base::Logger log_;
  errreport::Reporter reporter_;
  std::unique_ptr<errreport::CrashGuard> crash_guard_;

  base::ContextPtr agent_ctx_;
  std::jthread status_task_;
  std::jthread api_task_;
  std::mutex repair_mu_;
  std::jthread repair_timer_;  // guarded by repair_mu_
  bool stopped_ = false;
};

}  // namespace app
