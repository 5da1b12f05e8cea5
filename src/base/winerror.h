// Windows system error codes (GetLastError and the like) as errors, for the
// *_windows.cc files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's text for the error code `code` (FormatMessageW, in the
// system's language, without its final line end); "system error <code>"
// when the system has none.
std::string WindowsErrorText(unsigned long code);

// "<prefix>: <text of code>" (or the text alone when `prefix` is empty),
// carrying ErrnoFromWindows(code) (base/error.h).
Error WindowsError(std::string_view prefix, unsigned long code);

}  // namespace base
