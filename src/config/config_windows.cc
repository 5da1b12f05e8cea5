// The agent's home and the settings file's access list on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/files.h"
#include "base/utf16.h"
#include "config/config.h"

namespace config {

std::string SystemHome() {
  std::string root = "C:/ProgramData";
  PWSTR path = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path)) &&
      path != nullptr && *path != L'\0') {
    root = base::Utf8FromWide(path);
    for (char& c : root) {
      if (c == '\\') c = '/';
    }
  }
  ::CoTaskMemFree(path);
  return base::JoinPath(root, "Velpadro");
}

base::Status SecureFile(const std::string& path) {
  std::wstring wpath = base::WideFromUtf8(path);
  // A link at the name is not followed: its own attributes are read.
  DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return base::Ok();
    return base::Fail(base::Error::FromErrno(fmt::format("cannot protect {}", path),
                                             base::ErrnoFromWindows(code)));
  }
  if ((attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return base::Failf("cannot protect {}: not a regular file", path);
  if (auto st = base::SetPerm(path, kFileMode); !st) {
    return base::Fail(base::Error::Wrap(fmt::format("cannot protect {}", path), st.error()));
  }
  return base::Ok();
}

}  // namespace config
