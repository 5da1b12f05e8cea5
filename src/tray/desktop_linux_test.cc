/*
 * Tests the Linux desktop helpers against a temporary folder and a changed environment: the lock's
 * exclusivity, language and path choice from variables, PrivateDir's refusals, and where the lock
 * goes without a runtime folder. Several tests set or unset process-wide variables, so later tests
 * see what earlier ones left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/files.h"
#include "tray/desktop.h"

namespace tray {
namespace {

class DesktopTest : public ::testing::Test {
 protected:
  base::ScopedTempDir tmp_{"tray-desktop-"};
  void SetUp() override { dir_ = tmp_.Path(); }
  std::string dir_;
};

TEST_F(DesktopTest, LockIsHeldOncePerSession) {
  std::string path = dir_ + "/velpadro-tray.lock";
  auto first = TakeLock(path);
  ASSERT_TRUE(first) << first.error().Message();
  // A second open of the same path in this process is refused, because flock locks belong to the
  // open file, not to the process.
  auto second = TakeLock(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
  // Closing the first descriptor releases the lock, so it can be taken again.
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
  // The rows trace the order of priority: "en:fr" gives en although LC_ALL is French, and C.UTF-8
  // in LC_ALL hides a French LANG.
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
  // With XDG_RUNTIME_DIR set, LockPath returns at once without making any folder.
  EXPECT_EQ(LockPath().value(), "/x/run/velpadro-tray.lock");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_RUNTIME_DIR");
  setenv("HOME", "/home/m", 1);
  EXPECT_EQ(ChoicePath(), "/home/m/.config/velpadro/tray.json");
  EXPECT_EQ(LogDir(), "/home/m/.local/state/velpadro/logs");
}

TEST_F(DesktopTest, PrivateFolderIsOursAloneOrRefused) {
  struct Case {
    std::string Name;
    std::function<void(const std::string& path)> Make;  // what is there first
    std::string Error;                                  // empty: accepted
  };
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // Each Make builds what PrivateDir finds first. Accepted cases must end as a real folder of mode
  // 0700.
  const std::vector<Case> cases{
      {"missing", [](const std::string&) {}, ""},
      {"ours", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, ""},
      {"open to others",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chmod(p.c_str(), 0777), 0);
       },
       " is open to other users"},
      {"a link to a folder of ours",
       [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); },
       " is not a folder"},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, " is not a folder"},
      {"another user's",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chown(p.c_str(), geteuid() + 1, getegid()), 0) << "needs root";
       },
       " belongs to another user"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The chown case needs root, so it is skipped for other users instead of failing.
    if (c.Name == "another user's" && geteuid() != 0) continue;
    std::string path = dir_ + "/case" + std::to_string(i++);
    c.Make(path);
    auto st = PrivateDir(path);
    if (c.Error.empty()) {
      ASSERT_TRUE(st) << c.Name << ": " << st.error().Message();
      struct stat info;
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.Name;
      EXPECT_EQ(info.st_mode & 0777, 0700u) << c.Name;
    } else {
      ASSERT_FALSE(st) << c.Name;
      // Messages are compared whole: the path followed by the case's reason.
      EXPECT_EQ(st.error().Message(), path + c.Error) << c.Name;
    }
  }
}

TEST_F(DesktopTest, LockWithoutRuntimeFolderIsInAPrivateFolderNoOtherUserCanTake) {
  unsetenv("XDG_RUNTIME_DIR");
  // Pointing the cache at the test folder keeps the fallback away from the real home.
  setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  const std::string tmp = dir_ + "/tmp";
  // A sticky, world-writable folder like /tmp, where another user could create the velpadro-<uid>
  // name first.
  ASSERT_EQ(mkdir(tmp.c_str(), 01777), 0);
  const std::string mine = tmp + "/velpadro-" + std::to_string(geteuid());
  auto path = LockPath(tmp);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, mine + "/velpadro-tray.lock");
  struct stat info;
  ASSERT_EQ(lstat(mine.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto held = TakeLock(*path);
  ASSERT_TRUE(held) << held.error().Message();
  held->Reset();

  // Another user made the folder first (and holds a lock in it): the lock
  // moves to the user's cache folder, where nobody else can write.
  ASSERT_EQ(std::filesystem::remove_all(mine) > 0, true);
  // The folder is remade open to all. As root it is also handed to uid 65534; otherwise it stays
  // ours but fails the mode check.
  ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
  ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
  }
  const std::string squat = mine + "/velpadro-tray.lock";
  base::Fd squatter(open(squat.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_TRUE(squatter.ok());
  // The squatter's held lock is never reached, because LockPath leaves the folder once PrivateDir
  // refuses it.
  ASSERT_EQ(flock(squatter.get(), LOCK_EX | LOCK_NB), 0);
  path = LockPath(tmp);
  ASSERT_TRUE(path) << path.error().Message();
  // The fallback is the velpadro folder under XDG_CACHE_HOME, made by LockPath itself.
  EXPECT_EQ(*path, dir_ + "/cache/velpadro/velpadro-tray.lock");
  held = TakeLock(*path);
  ASSERT_TRUE(held) << held.error().Message();
  // Both taken: nowhere to go is an error that names both, not a quiet end.
  ASSERT_EQ(chmod((dir_ + "/cache/velpadro").c_str(), 0755), 0);
  path = LockPath(tmp);
  ASSERT_FALSE(path);
  // Under root the owner check fires first, since PrivateDir tests the owner before the mode.
  const std::string why = geteuid() == 0 ? " belongs to another user" : " is open to other users";
  EXPECT_EQ(path.error().Message(), "no private folder for the tray's lock: " + mine + why + "; " +
                                        dir_ + "/cache/velpadro is open to other users");
  // Unsetting it keeps the temporary cache path from reaching later tests.
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tray
