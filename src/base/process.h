// Running a child program and collecting what it writes.
//
// RunCommand starts `program` with posix_spawn (the arguments go to it as an
// argument vector: no shell ever reads them), in a process group of its own,
// with standard input from /dev/null and standard output and standard error
// merged into one pipe that is read into memory. When the context ends or the
// time limit passes, the whole process group is killed with SIGKILL, so
// grandchildren that hold the pipe open cannot stretch the wait.
//
// Safe to call from several threads at once; each call owns its child.
//
// Also here: the path of this program and starting a program that is not
// waited for.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// The child ran past RunOptions::timeout and was killed.
inline const ErrorTag kCommandTimedOut{"command timed out"};
// The child could not be started (program missing, not executable...).
inline const ErrorTag kCommandNotStarted{"command not started"};

struct RunOptions {
  // Zero: no limit of its own (the context's deadline still applies).
  std::chrono::nanoseconds Timeout{};
  // Extra NAME=value entries added to (or replacing in) the environment.
  std::vector<std::pair<std::string, std::string>> Env{};
  // Working folder of the child; empty keeps ours.
  std::string Dir{};
  // Output beyond this many bytes is read and dropped.
  size_t MaxOutput = 1 << 20;
};

struct CommandResult {
  std::string Output;  // stdout and stderr, merged, in the order written
  int ExitCode = -1;   // when it exited; -1 when killed by a signal
  int Signal = 0;      // the signal that ended it, or 0
};

// Runs `program` (a path, or a name looked up on PATH) with `args` (not
// counting argv[0], which is `program`) and waits for it and its process
// group's hold on the output pipe.
//
// On exit status 0: the result. Otherwise an error whose text is that of the
// Go os/exec package: "exit status 3", "signal: killed", or for a start
// failure "fork/exec <program>: <strerror>" (tagged kCommandNotStarted). A
// kill at the time limit is tagged kCommandTimedOut; a kill because `ctx`
// ended carries no tag (check ctx). `*result` (when not null) receives the
// output and exit status whatever happened.
Result<CommandResult> RunCommand(const ContextPtr& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const RunOptions& opts = {},
                                 CommandResult* result = nullptr);

// Starts `program` (a path, or a name looked up on PATH) with `args` in a
// session of its own, standard input from /dev/null, default signal
// handling, and does not wait for it: it is never this process's child, so
// it can neither be left as a zombie nor be ended with this process. A
// program that cannot be started is an error "fork/exec <program>: <why>"
// carrying the system's error number.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

// The full path of this process's executable as the system reports it. After
// the file was replaced (a package update), the path where the new file now
// sits. The error is the system's; callers say what they were doing.
Result<std::string> ExecutablePath();

// This process's ID.
int ProcessID();

}  // namespace base
