#include "app/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"

namespace app {
namespace {

TEST(DesktopRoleTest, ArgumentsCarryTheInvocationOver) {
  struct Case {
    std::vector<std::string> Line;
  };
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

TEST(DesktopRoleTest, ProgramFromThePackageFolderElseBesideTheExecutable) {
  char tmpl[] = "/tmp/vp-desktop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_TRUE(base::MakeDirs(root + "/bin", 0755));
  ASSERT_TRUE(base::MakeDirs(root + "/lib/velpadro", 0755));
  const std::string self = root + "/bin/velpadro-agent";
  const std::string packaged = root + "/lib/velpadro/velpadro-desktop";
  const std::string beside = root + "/bin/velpadro-desktop";
  auto make_exe = [](const std::string& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  };
  // Neither: the packaged path, so that the error names where it belongs.
  EXPECT_EQ(DesktopProgramPath(self, "settings"), packaged);
  make_exe(beside);
  EXPECT_EQ(DesktopProgramPath(self, "settings"), beside);
  make_exe(packaged);
  EXPECT_EQ(DesktopProgramPath(self, "settings"), packaged);
  // The tray's program is looked for under its own name.
  EXPECT_EQ(DesktopProgramPath(self, "tray"), root + "/lib/velpadro/velpadro-tray");
  make_exe(root + "/bin/velpadro-tray");
  EXPECT_EQ(DesktopProgramPath(self, "tray"), root + "/bin/velpadro-tray");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace app
