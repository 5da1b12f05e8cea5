/*
 * Finds msedge.exe. It first takes the App Paths default value, under the current user and then
 * the local machine, when that value names an existing file that is not a directory. Failing that,
 * it takes the first existing fixed path beneath three environment directories, or else returns
 * empty.
 */
#include "settingsui/edge_windows.h"

#include <windows.h>

#include <vector>

#include "base/utf16.h"

namespace settingsui {

namespace {

constexpr wchar_t kAppPath[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr wchar_t kBeneath[] = L"\\Microsoft\\Edge\\Application\\msedge.exe";

bool IsFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring RegistryDefault(HKEY root) {
  DWORD size = 0;
  if (RegGetValueW(root, kAppPath, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size == 0)
    return L"";
  // The first RegGetValueW call only reports the byte size. One extra wchar_t keeps the copy
  // terminated, and size is reset to the buffer's bytes because the second call reads it as the
  // room it may fill. Example: 40 bytes give 21 wchar_t.
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1);
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegGetValueW(root, kAppPath, nullptr, RRF_RT_REG_SZ, nullptr, buf.data(), &size) !=
      ERROR_SUCCESS)
    return L"";
  std::wstring v(buf.data());
  if (v.size() >= 2 && v.front() == L'"' && v.back() == L'"') v = v.substr(1, v.size() - 2);
  return v;
}

std::wstring Env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v == nullptr ? L"" : v;
}

}  // namespace

std::string FindEdge() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::wstring p = RegistryDefault(root);
    if (!p.empty() && IsFile(p)) return base::Utf8FromWide(p);
  }
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    std::wstring dir = Env(var);
    if (dir.empty()) continue;
    std::wstring p = dir + kBeneath;
    if (IsFile(p)) return base::Utf8FromWide(p);
  }
  return "";
}

}  // namespace settingsui
