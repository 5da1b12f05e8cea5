// The startup-error file's POSIX modes, and what an ordinary user may do.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "status/startup_error.h"

namespace status {
namespace {

class StartupErrorPosixTest : public testing::Test {
 protected:
  base::ScopedTempDir tmp_{"vp-startup-"};
  void SetUp() override { root_ = tmp_.Path(); }
  std::string root_;
};

TEST_F(StartupErrorPosixTest, FileIsReadableByAllInAFolderOthersMayOnlyEnter) {
  std::string dir = base::JoinPath(root_, "home/velpadro");
  ASSERT_TRUE(WriteStartupError(dir, kStartFailed));
  std::string path = base::JoinPath(dir, kStartupErrorFile);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0711u);
}

// Runs `fn` in a child process as user and group nobody; its result is the
// child's exit status (true: 0).
bool AsNobody(const std::function<bool()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST_F(StartupErrorPosixTest, OrdinaryUserReadsButCannotChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  std::string dir = base::JoinPath(root_, "home");
  ASSERT_TRUE(WriteStartupError(dir, kConfigDamaged));
  std::string path = base::JoinPath(dir, kStartupErrorFile);
  EXPECT_TRUE(AsNobody([&] { return ReadStartupError(dir) == "config_damaged"; }));
  EXPECT_TRUE(AsNobody([&] {
    int fd = open(path.c_str(), O_WRONLY);
    return fd < 0 && errno == EACCES && unlink(path.c_str()) != 0;
  }));
  EXPECT_TRUE(AsNobody([&] {  // the folder cannot be listed
    return opendir(dir.c_str()) == nullptr && errno == EACCES;
  }));
}

}  // namespace
}  // namespace status
