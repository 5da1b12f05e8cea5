#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/utf16.h"

namespace base {

std::string ErrorText(int err) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(err);
  std::wstring w(text, n);
  ::LocalFree(text);
  // The system's texts end with a full stop and a line break.
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
  return Utf8FromWide(w);
}

}  // namespace base
