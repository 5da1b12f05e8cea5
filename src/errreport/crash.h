// Crash reports. An uncaught exception (std::terminate) is reported at once:
// the "fatal" event "The agent crashed" is sent and flushed before the
// process ends. A fatal signal leaves no safe way to send anything, so the
// signal handler only writes a small note into the agent's folder (with
// async-signal-safe calls), and the next start sends the event for it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "errreport/reporter.h"

namespace errreport {

// The note a fatal signal leaves in the agent's folder.
inline constexpr char kCrashNoteName[] = "crash-note.json";

struct CrashNote {
  int Signal = 0;
  std::string Name;  // "SIGSEGV"; "signal <n>" for one without a name here
  base::SysTime At;
};

// The note's text: {"signal":11,"name":"SIGSEGV","at":<Unix seconds>} and a
// line end. Parse is strict: anything else is an error.
std::string FormatCrashNote(const CrashNote& n);
base::Result<CrashNote> ParseCrashNote(std::string_view text);

// Keeps the crash handlers installed while it lives; its destruction puts
// back the handlers that were there before.
class CrashGuard {
 public:
  ~CrashGuard();
  CrashGuard(const CrashGuard&) = delete;
  CrashGuard& operator=(const CrashGuard&) = delete;

 private:
  friend base::Result<std::unique_ptr<CrashGuard>> InstallCrashHandlers(const Reporter& reporter,
                                                                        const std::string& folder);
  CrashGuard() = default;
};

// Installs a terminate handler that reports the crash through `reporter`
// (which may be none) and then lets the previous handler end the process,
// and handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGSYS that
// write the crash note into `folder` and end the process by the same signal.
// The calling thread gets an alternate signal stack, so that a stack
// overflow there is noted too. One guard at a time: a second call fails
// while the first guard lives.
base::Result<std::unique_ptr<CrashGuard>> InstallCrashHandlers(const Reporter& reporter,
                                                               const std::string& folder);

// At start: when `folder` holds a crash note, sends the "fatal" event "The
// agent crashed" for it (its "error" names the signal and the time) and
// removes the note, also when there is no reporter, so a crash is reported
// once. Returns the note, or nullopt when there was none. A note that cannot
// be read is removed and returned as an error.
base::Result<std::optional<CrashNote>> SendPendingCrash(const Reporter& reporter,
                                                        const std::string& folder);

}  // namespace errreport
