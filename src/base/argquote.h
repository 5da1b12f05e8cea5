// Command lines in the form Windows programs split back into arguments
// (CommandLineToArgvW and the C runtime's rules), for starting a program or
// registering one with the service manager.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

// One argument as the Windows rules read it back unchanged: put in double
// quotes when it is empty or holds a space or tab; a double quote inside is
// escaped by a backslash; backslashes that stand before a double quote, or
// at the end of a quoted argument, are doubled. Anything else is left alone.
std::string QuoteWindowsArg(std::string_view arg);

// `program` followed by `args`, each quoted by QuoteWindowsArg, joined by
// single spaces.
std::string WindowsCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace base
