#include "status/startup_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace status {
namespace {

class StartupErrorTest : public testing::Test {
 protected:
  base::ScopedTempDir tmp_{"vp-startup-"};
  void SetUp() override { root_ = tmp_.Path(); }
  void Put(const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(base::JoinPath(dir, kStartupErrorFile)) << text;
  }
  std::string root_;
};

TEST_F(StartupErrorTest, ReadsWhatWasWritten) {
  std::string dir = base::JoinPath(root_, "home/velpadro");
  for (auto code : {kConfigMissing, kConfigDamaged, kStartFailed}) {
    ASSERT_TRUE(WriteStartupError(dir, code));
    EXPECT_EQ(ReadStartupError(dir), code);
  }
  std::string path = base::JoinPath(dir, kStartupErrorFile);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0711u);

  auto obj = base::json::ParseObject(*base::ReadFile(path));
  ASSERT_TRUE(obj);
  ASSERT_EQ(obj->size(), 2u);
  EXPECT_EQ(obj->begin()->key(), "code");
  EXPECT_TRUE(base::ParseRFC3339(std::string_view(obj->at("at").as_string())));

  ClearStartupError(dir);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadStartupError(dir), "");
  ClearStartupError(dir);  // nothing left to remove: no failure
}

TEST_F(StartupErrorTest, DamagedOrUnknownFiles) {
  struct {
    const char* Name;
    const char* Text;  // null: no file
    std::string Want;
  } cases[] = {
      {"missing", nullptr, ""},
      {"not json", "config_damaged", ""},
      {"wrong type", R"({"code":7})", ""},
      {"other code", R"({"code":"other","at":"2024-01-01T00:00:00Z"})", "start_failed"},
      {"empty code", R"({"code":""})", "start_failed"},
      {"no code", R"({"at":"2024-01-01T00:00:00Z"})", "start_failed"},
      {"known code", R"({"Code":"config_missing"})", "config_missing"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string dir = base::JoinPath(root_, std::to_string(i++));
    if (c.Text != nullptr) Put(dir, c.Text);
    EXPECT_EQ(ReadStartupError(dir), c.Want);
  }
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

TEST_F(StartupErrorTest, OrdinaryUserReadsButCannotChange) {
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

TEST_F(StartupErrorTest, WriteFailsWhereNoFolderCanBe) {
  std::string blocker = base::JoinPath(root_, "file");
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(WriteStartupError(base::JoinPath(blocker, "sub"), kStartFailed));
}

}  // namespace
}  // namespace status
