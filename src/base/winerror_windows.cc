/*
 * Turns a Windows error code into lower-case text without the final stop, asking the system in US
 * English first and in its default language second, and wraps that text as an Error with the
 * matching errno.
 */
#include <fmt/format.h>
#include <windows.h>

#include "base/text.h"
#include "base/utf16.h"
#include "base/winerror.h"

namespace base {

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  if (n == 0) {
    // No English text on this system: its own language then.
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  // The system allocated buf, and n counts its wide characters without the terminator, so the text
  // is converted with that length and buf is freed with LocalFree.
  if (n != 0 && buf != nullptr) text = Utf8FromWide(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // Any mix of line breaks, spaces and stops is stripped from the end, so a text ending in a stop
  // and a line break loses all of them.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("system error {}", code);
  return AsciiLower(text);
}

Error WindowsError(std::string_view prefix, unsigned long code) {
  Error e = Error(WindowsErrorText(code)).WithErrno(ErrnoFromWindows(code));
  if (prefix.empty()) return e;
  return Error::Wrap(prefix, std::move(e));
}

}  // namespace base
