// Windows system error codes (GetLastError's) as the program's errors, for
// the *_windows.cc files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The errno closest to a Windows error code (ENOENT for a missing file or
// pipe, EACCES, EPIPE for a broken pipe, EBUSY for a busy one...); EIO when
// none is close.
int ErrnoFromWindows(unsigned long code);

// The system's text for `code` (FormatMessageW, English where the system
// has it), in lower case and without the final stop: "all pipe instances
// are busy". "system error <code>" when the system has no text.
std::string WindowsErrorText(unsigned long code);

// "<prefix>: <text of code>", carrying ErrnoFromWindows(code).
Error WindowsError(std::string_view prefix, unsigned long code);

}  // namespace base
