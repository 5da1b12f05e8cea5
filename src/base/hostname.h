// The computer's name as the agent tells it to the app.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The host name trimmed of white space; empty when it cannot be read or
// when any character lies outside printable ASCII (32 to 126); otherwise
// cut to its first 60 bytes.
std::string ComputerName();
// The same rule applied to a given host name.
std::string ComputerNameFrom(std::string_view host);
// The operating system's host name, or empty when it cannot be read.
std::string HostName();

}  // namespace base
