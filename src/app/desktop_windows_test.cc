#include <gtest/gtest.h>

#include <sstream>

#include "app/desktop.h"

namespace app {
namespace {

TEST(DesktopRoleWindowsTest, RolesWithoutACommandFailSayingSo) {
  struct Case {
    std::string Command;
    std::string Want;
  };
  const Case cases[] = {
      {"tray", "the tray icon is not available in this build\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    Io io{out, err};
    Invocation inv;
    inv.Command = c.Command;
    EXPECT_EQ(RunDesktopRole(inv, io), 1) << c.Command;
    EXPECT_EQ(err.str(), c.Want);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace app
