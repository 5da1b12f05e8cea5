#include <windows.h>

#include "base/hostname.h"
#include "base/utf16.h"

namespace base {

std::string HostName() {
  // The physical DNS host name: the name the machine itself goes by, not a
  // cluster's virtual one.
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring name(n, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) return "";
  name.resize(n);
  return Utf8FromWide(name);
}

}  // namespace base
