/*
 * Checks that the arguments handed to a desktop program carry the invocation over intact. Each
 * command line is parsed, turned into handed arguments with DesktopArgs, and everything after the
 * program name is parsed again; every parsed field must match. For "tray" the first handed item
 * must be the tray program, and for anything else the desktop program.
 */
#include "app/desktop.h"

#include <gtest/gtest.h>

#include <sstream>

namespace app {
namespace {

TEST(DesktopRoleTest, ArgumentsCarryTheInvocationOver) {
  struct Case {
    std::vector<std::string> Line;
  };
  // The cases cover a path with a space, the boolean flags, and arguments after "--" that start
  // with a dash and must come back as plain arguments.
  const Case cases[] = {
      {{"tray", "-config", "/etc/v/agent.json"}},
      {{"settings", "-config", "/etc/v/agent.json", "-tab", "queue"}},
      {{"settings", "-config", "/a b/agent.json", "-restarted", "-browser"}},
      {{"settings", "-config", "/x/agent.json", "-tab", "general", "--", "-odd", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Line));
    std::ostringstream out, err;
    Io io{out, err};
    auto first = ParseCommandLine(c.Line, "/default/agent.json", io);
    ASSERT_TRUE(std::holds_alternative<Invocation>(first));
    const Invocation& inv = std::get<Invocation>(first);
    std::vector<std::string> handed = DesktopArgs(inv);
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed.front(), c.Line[0] == "tray" ? kTrayProgram : kDesktopProgram);
    // subspan(1) drops the program name, which leaves what that program's own main would parse.
    auto second = ParseCommandLine(std::span(handed).subspan(1), "/default/agent.json", io);
    ASSERT_TRUE(std::holds_alternative<Invocation>(second));
    const Invocation& again = std::get<Invocation>(second);
    EXPECT_EQ(again.Command, inv.Command);
    EXPECT_EQ(again.ConfigPath, inv.ConfigPath);
    EXPECT_EQ(again.Tab, inv.Tab);
    EXPECT_EQ(again.Restarted, inv.Restarted);
    EXPECT_EQ(again.Browser, inv.Browser);
    EXPECT_EQ(again.Args, inv.Args);
  }
}

}  // namespace
}  // namespace app
