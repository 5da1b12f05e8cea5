#include <windows.h>

#include <string>

#include "base/hostname.h"
#include "base/utf16.h"

namespace base {

std::string HostName() {
  // The physical DNS host name: the name the machine has on the network,
  // not a cluster's virtual name.
  wchar_t wide[256];
  DWORD n = sizeof wide / sizeof wide[0];
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide, &n)) return "";
  return Utf8FromWide(std::wstring_view(wide, n));
}

}  // namespace base
