#include <windows.h>

#include <string>

#include "base/hostname.h"

namespace base {

std::string HostName() {
  // The physical DNS host name: the name the machine has on the network,
  // not a cluster's virtual name.
  wchar_t wide[256];
  DWORD n = sizeof wide / sizeof wide[0];
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide, &n)) return "";
  int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "";
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace base
