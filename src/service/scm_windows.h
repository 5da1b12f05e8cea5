// The Windows forms behind control.h and run.h, open to the tests: the
// registration under any service name, the one call that Wine does not
// carry out made replaceable, and the service handler apart from the
// dispatcher. Included only by *_windows.cc files.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "service/run.h"

namespace service::scm {

// What Install registers.
struct Registration {
  std::wstring Name;
  std::wstring DisplayName;
  std::wstring Description;
  std::wstring CommandLine;  // the executable and its arguments, quoted
};

// The registration of the agent started as `exe` with `args`.
Registration AgentRegistration(const std::string& exe, const std::vector<std::string>& args);

// ChangeServiceConfig2W, through which Install sets the description, the
// delayed start, the recovery actions and their use for non-crash failures.
// A test replaces it to see the structures passed; an empty function puts
// the system's call back. Not safe to change while Install runs.
using ChangeConfig2Fn = std::function<BOOL(SC_HANDLE service, DWORD level, void* info)>;
void SetChangeConfig2(ChangeConfig2Fn fn);

base::Status Install(const Registration& reg);

// Stops the service `name` (waiting at most `stop_wait` for it, checking
// every `poll` interval), then deletes it.
base::Status Uninstall(const std::wstring& name, std::chrono::milliseconds stop_wait,
                       std::chrono::milliseconds poll);

// The service handler for one run of `run`. The dispatcher's thread hands it
// control requests (Control); the service's main thread runs the sequence
// (Execute), reporting each state through `report`: start pending, running
// (accepting stop and shutdown), and on stop or shutdown stop pending with a
// 20-second wait hint, then stopped with the run's exit code.
class Handler {
 public:
  using ReportFn = std::function<void(const SERVICE_STATUS&)>;

  // `stop_wait`: how long a stop waits for the run function (zero: 15 s).
  Handler(RunFunc run, ReportFn report, std::chrono::milliseconds stop_wait);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Takes one control request; what HandlerEx answers: NO_ERROR for stop,
  // shutdown and interrogate, ERROR_CALL_NOT_IMPLEMENTED for the others.
  // Safe from any thread.
  DWORD Control(DWORD control);

  // Runs the run function until it ends or a stop or shutdown arrives, and
  // returns the final status (also reported): stopped, exit code 0; or,
  // when the run function failed by itself, ERROR_SERVICE_SPECIFIC_ERROR
  // with the service-specific code 1. After a stop it waits for the run
  // function at most `stop_wait`; one that is still running then is left to
  // end with the process.
  SERVICE_STATUS Execute();

 private:
  // The control requests and the run's result, shared with the run's
  // thread so that an abandoned run never writes into freed memory.
  struct Shared;
  void Report(DWORD state, DWORD accepted, DWORD wait_hint);

  RunFunc run_;
  ReportFn report_;
  std::chrono::milliseconds stop_wait_;
  std::shared_ptr<Shared> shared_;
  SERVICE_STATUS current_{};  // only Execute's thread
  DWORD checkpoint_ = 0;
};

}  // namespace service::scm
