#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/desktop.h"
#include "base/files.h"

namespace app {
namespace {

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
