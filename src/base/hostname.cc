/*
 * Builds the computer name reported to the app from the platform's host name.
 */
#include "base/hostname.h"

#include "base/text.h"

namespace base {

std::string ComputerNameFrom(std::string_view host) {
  std::string_view name = TrimSpace(host);
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Every byte of a multibyte UTF-8 character is above 126, so any non-ASCII name gives empty,
    // not a shortened one.
    if (u < 32 || u > 126) return "";
  }
  return std::string(name.substr(0, 60));
}

std::string ComputerName() { return ComputerNameFrom(HostName()); }

}  // namespace base
