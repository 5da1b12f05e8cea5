// UTF-8 (the program's text) to UTF-16 (the Windows API's) and back, for
// the *_windows.cc files at each call into the system.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Invalid sequences become U+FFFD.
std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace base
