#include <windows.h>

#include <vector>

#include "base/utf16.h"
#include "tray/desktop.h"

namespace tray {

std::string LogDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string tmp = n > 0 && n <= MAX_PATH ? base::Utf8FromWide(std::wstring_view(buf, n)) : ".";
  // GetTempPathW ends the folder with a backslash.
  while (!tmp.empty() && (tmp.back() == '\\' || tmp.back() == '/')) tmp.pop_back();
  return tmp + "\\Velpadro";
}

std::string DesktopLang() {
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) {
    return "en";
  }
  // A list of names, each ended by a zero, and one more zero at the end.
  std::vector<wchar_t> names(size);
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &size) || count == 0) {
    return "en";
  }
  return LangOf(base::Utf8FromWide(names.data()));
}

}  // namespace tray
