#include "tray/desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tray {
namespace {

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tray-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DesktopTest, LockIsHeldOncePerSession) {
  std::string path = dir_ + "/velpadro-tray.lock";
  auto first = TakeLock(path);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = TakeLock(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
  first->Reset();
  EXPECT_TRUE(TakeLock(path));
  // A lock in a folder that does not exist is an error of its own.
  auto missing = TakeLock(dir_ + "/no/such/lock");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(kErrAlreadyRunning));
}

TEST(DesktopLang, FromTheEnvironment) {
  struct Case {
    const char *Language, *LcAll, *LcMessages, *Lang, *Want;
  };
  const Case cases[] = {
      {"fr_CA:en", "", "", "en_US.UTF-8", "fr"},
      {"", "", "", "FR_fr.UTF-8", "fr"},
      {"en:fr", "fr_FR", "", "", "en"},
      {"", "", "fr_BE.UTF-8", "de_DE", "fr"},
      {"", "", "", "", "en"},
      {"", "C.UTF-8", "", "fr_FR", "en"},
      {"f", "", "", "", "en"},
  };
  for (const auto& c : cases) {
    setenv("LANGUAGE", c.Language, 1);
    setenv("LC_ALL", c.LcAll, 1);
    setenv("LC_MESSAGES", c.LcMessages, 1);
    setenv("LANG", c.Lang, 1);
    EXPECT_EQ(DesktopLang(), c.Want)
        << c.Language << "/" << c.LcAll << "/" << c.LcMessages << "/" << c.Lang;
  }
}

TEST(Paths, FollowTheXDGVariables) {
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  setenv("XDG_STATE_HOME", "/x/state", 1);
  setenv("XDG_RUNTIME_DIR", "/x/run", 1);
  EXPECT_EQ(ChoicePath(), "/x/config/velpadro/tray.json");
  EXPECT_EQ(LogDir(), "/x/state/velpadro/logs");
  EXPECT_EQ(LockPath(), "/x/run/velpadro-tray.lock");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_RUNTIME_DIR");
  setenv("HOME", "/home/m", 1);
  EXPECT_EQ(ChoicePath(), "/home/m/.config/velpadro/tray.json");
  EXPECT_EQ(LogDir(), "/home/m/.local/state/velpadro/logs");
  EXPECT_EQ(LockPath(), "/tmp/velpadro-tray-" + std::to_string(getuid()) + ".lock");
}

}  // namespace
}  // namespace tray
