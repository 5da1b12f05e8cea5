/*
 * Table tests of Windows argument quoting. They show when quotes are added (empty, space, tab),
 * that a double quote gets a backslash with the backslashes before it doubled, and that trailing
 * backslashes are doubled only inside quotes. WindowsCommandLine is tested on top of that.
 */
#include "base/argquote.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(QuoteWindowsArg, QuotesOnlyWhatTheSplitterWouldChange) {
  struct Case {
    std::string Arg;
    std::string Want;
  };
  // For "C:\my dir\" the space forces quotes, and the trailing backslash would escape the closing
  // quote, so it is doubled. Without a space, "C:\dir\" stays as it is.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\Program Files\Velpadro\velpadro-agent.exe)",
       R"("C:\Program Files\Velpadro\velpadro-agent.exe")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\ProgramData\Velpadro\agent.json)", R"(C:\ProgramData\Velpadro\agent.json)"},
      // A quote is escaped, and the backslashes before it are doubled.
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      // Backslashes at the end matter only when a closing quote follows.
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {R"(\\server\share)", R"(\\server\share)"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.Arg), c.Want) << c.Arg;
}

TEST(WindowsCommandLine, JoinsQuotedWordsWithSpaces) {
  const std::vector<std::string> args = {"-config", R"(C:\shop settings\agent.json)"};
  EXPECT_EQ(
      WindowsCommandLine(R"(C:\Program Files\Velpadro\velpadro-agent.exe)", args),
      R"("C:\Program Files\Velpadro\velpadro-agent.exe" -config "C:\shop settings\agent.json")");
  // With no arguments the line is the program alone, with no trailing space.
  EXPECT_EQ(WindowsCommandLine("prog", {}), "prog");
}

}  // namespace
}  // namespace base
