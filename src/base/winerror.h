// Windows system error codes (GetLastError's) as the program's errors, for
// the *_windows.cc files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's text for `code` (FormatMessageW, English where the system
// has it), in lower case and without the final stop: "all pipe instances
// are busy". "system error <code>" when the system has no text.
std::string WindowsErrorText(unsigned long code);

// "<prefix>: <text of code>" (the text alone when `prefix` is empty), carrying
// ErrnoFromWindows(code) (base/error.h).
Error WindowsError(std::string_view prefix, unsigned long code);

}  // namespace base
