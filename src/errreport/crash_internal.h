// What the crash handlers of each system share (crash.cc).
#pragma once

#include <cstddef>

#include "errreport/reporter.h"

namespace errreport::internal {

// Room NoteText needs.
inline constexpr size_t kNoteTextSize = 160;

// The crash note's text for `code` and `name` (a null name: "signal
// <code>") at Unix time `at`, written into `buf` (kNoteTextSize bytes);
// returns its length. Async-signal-safe: no allocation, no locks.
size_t NoteText(char* buf, long long code, const char* name, long long at);

// Installs the terminate handler that reports an uncaught exception through
// a copy of `reporter` and then lets the previous handler end the process;
// after a successful flush it calls `sent`, the system's way of leaving no
// note for the abort that follows. RemoveTerminateHandler puts the previous
// handler back. Called under the installer's lock.
void InstallTerminateHandler(const Reporter& reporter, void (*sent)());
void RemoveTerminateHandler();

}  // namespace errreport::internal
