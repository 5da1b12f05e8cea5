// The settings file's modes, owners, FIFOs and the POSIX default folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "buildinfo.h"
#include "config/config.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough to pass Validate's minimum of 20 characters after trimming.
const std::string kToken = "tok_0123456789abcdefghij";  // 24 characters

// Writes raw bytes over any earlier content; the temporary stream flushes and closes at the end of
// the statement.
void Put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits, so
  // a private file compares equal to 0600.
  return st.st_mode & 07777;
}

class ConfigPosixTest : public ::testing::Test {
 protected:
  base::ScopedTempDir tmp_{"config-test-"};
  void SetUp() override { root_ = tmp_.Path(); }
  fs::path root_;
};

TEST_F(ConfigPosixTest, LoadOfAFifoFailsInsteadOfBlocking) {
  const fs::path path = root_ / "agent.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Load runs on another thread, so this thread can notice a hang instead of blocking with it.
  auto loading = std::async(std::launch::async, [&] { return Load(path.string()); });
  // A generous guard, never reached when Load works; on a hang the FIFO's
  // writer side lets the blocked open return so the test can fail.
  if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "Load blocked on a FIFO";
    // Opening the write end lets the reader's blocked open return; the write end is closed at
    // once.
    int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  auto got = loading.get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("is not a regular file"));
  // The failure is about the file's type, so it must not read as a missing file.
  EXPECT_FALSE(got.error().IsNotExist());
}

TEST_F(ConfigPosixTest, ASettingsFileOthersCanChangeIsLoadedWithAWarning) {
  const fs::path path = root_ / "agent.json";
  ASSERT_TRUE(Save(path.string(), Config{"https://app.velpadro.example", kToken}));
  struct Case {
    const char* Name;
    mode_t Mode;
    uid_t Owner;  // the running user when unchanged
    bool Warned;
  };
  const uid_t me = ::geteuid();
  // 0620 and 0666 give group or others write access, which is what ReadSettings warns of; 0644
  // only lets them read, so it gets no warning.
  std::vector<Case> cases = {
      {"private", 0600, me, false},
      {"readable by all", 0644, me, false},
      {"writable by the group", 0620, me, true},
      {"writable by all", 0666, me, true},
  };
  // Giving the file to another user needs root, so this case is added only when the test runs as
  // root.
  if (me == 0) cases.push_back({"owned by another user", 0600, 65534, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(::chmod(path.c_str(), c.Mode), 0);
    // A group of -1 leaves the group unchanged, and setting the owner to the one it already has
    // succeeds without root.
    ASSERT_EQ(::chown(path.c_str(), c.Owner, static_cast<gid_t>(-1)), 0);
    // Filled in beforehand, so a Load that failed to clear it would show a stale warning.
    std::string warning = "left over";
    auto got = Load(path.string(), &warning);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Token, kToken);
    if (c.Warned) {
      EXPECT_THAT(warning, HasSubstr("velpadro-agent install"));
    } else {
      EXPECT_EQ(warning, "");
    }
  }
  // The fix the warning names puts owner and mode right.
  ASSERT_TRUE(SecureFile(path.string()));
  std::string warning;
  ASSERT_TRUE(Load(path.string(), &warning));
  EXPECT_EQ(warning, "");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(ConfigPosixTest, SaveReplacesAnOlderFileAndMakesItPrivate) {
  fs::path p = root_ / "agent.json";
  Put(p, "old");
  // The old file starts at 0777, so the check below shows that Save's file does not keep the old
  // mode.
  fs::permissions(p, fs::perms::all);
  Config c{"https://shop.example", kToken, "", "", "", ""};
  ASSERT_TRUE(Save(p.string(), c));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(Load(p.string()).value(), c);
}

class EnvGuard {
 public:
  // Keeps the variable's value, or its absence, so the destructor puts back exactly that state.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultPathTest, HonoursVelpadroHome) {
  EnvGuard guard("VELPADRO_HOME");
  ::setenv("VELPADRO_HOME", "/srv/velpadro", 1);
  EXPECT_EQ(DefaultPath(), "/srv/velpadro/agent.json");
  ::setenv("VELPADRO_HOME", "", 1);
  EXPECT_EQ(DefaultPath(), "/var/lib/velpadro/agent.json");
  ::unsetenv("VELPADRO_HOME");
  EXPECT_EQ(DefaultPath(), "/var/lib/velpadro/agent.json");
}

TEST_F(ConfigPosixTest, SecureDirCreatesAndRestrictsTheFolder) {
  fs::path nested = root_ / "a" / "b";
  ASSERT_TRUE(SecureDir(nested.string()));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(ModeOf(nested), 0711u);

  fs::path open = root_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  ASSERT_TRUE(SecureDir(open.string()));
  EXPECT_EQ(ModeOf(open), 0711u);

  std::ofstream(root_ / "file") << "x";
  // A regular file at the path makes SecureDir fail.
  EXPECT_FALSE(SecureDir((root_ / "file").string()));
}

}  // namespace
}  // namespace config
