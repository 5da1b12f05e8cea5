#include <windows.h>

#include "base/utf16.h"
#include "base/winerror.h"

namespace base {

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  return Utf8FromWide(text);
}

Error WindowsError(std::string_view prefix, unsigned long code) {
  std::string text = WindowsErrorText(code);
  if (!prefix.empty()) text = std::string(prefix) + ": " + text;
  return Error(std::move(text)).WithErrno(ErrnoFromWindows(code));
}

}  // namespace base
