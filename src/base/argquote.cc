#include "base/argquote.h"

namespace base {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool quoted = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (quoted) out += '"';
  // Backslashes mean themselves unless a double quote follows them, so a run
  // of them is doubled only before a quote (the argument's own or the
  // closing one).
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes, '\\');
      out += '\\';
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (quoted) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(std::string_view program, std::span<const std::string> args) {
  std::string line = QuoteWindowsArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace base
