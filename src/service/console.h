// The console of a run that is not a service: joining the console of the
// prompt the program was started from, and Ctrl+C as a stop.
//
// On Windows the agent is a windowed (GUI-subsystem) program, so that the
// service, the tray and the settings window start without a console window;
// started from a prompt, it joins that prompt's console so that the
// one-shot commands and an agent run in the console can print. On POSIX a
// program inherits its terminal, and the stop signals are app's.
#pragma once

#include <memory>
#include <ostream>

#include "base/context.h"

namespace service {

// Windows: attaches to the parent process's console (AttachConsole with
// ATTACH_PARENT_PROCESS) and makes the console output device "CONOUT$" the
// standard output and the standard error, each only when it is not
// redirected (RedirectedFileType), so that a redirection to a file or a pipe
// keeps its stream. Any failure (no parent console, no console output)
// leaves the streams as they were. Call it once, at the start, before
// anything is written. POSIX: does nothing.
void AttachParentConsole();

// The process's standard output and standard error for its own text. On
// Windows they write to the system's standard handles as they are at each
// write (the console after AttachParentConsole, or the file or pipe of a
// redirection); on POSIX they are std::cout and std::cerr.
std::ostream& ConsoleOut();
std::ostream& ConsoleErr();

// Windows: whether a standard stream whose handle has the file type `type`
// (GetFileType) is redirected: a disk file (1) or a pipe (3). A character
// device (the console), an unknown type or a missing stream is not.
bool RedirectedFileType(unsigned long type);

// Windows: cancels `ctx` while it lives on Ctrl+C, Ctrl+Break and the
// closing of the console window (SetConsoleCtrlHandler), with the cause
// "stopped by Ctrl+C" (or "by Ctrl+Break", "by closing the console"). The
// system ends the process as soon as the handler of a close returns, so that
// handler waits until this object is destroyed, which the caller does once
// the agent has stopped. One at a time per process.
class ConsoleStop {
 public:
  explicit ConsoleStop(base::ContextPtr ctx);
  ~ConsoleStop();
  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;

  struct State;  // the platform's part, shared with the system's handler

 private:
  std::shared_ptr<State> state_;
};

}  // namespace service
