// The Windows home of the agent and the settings file's access list.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/files.h"
#include "config/config.h"

namespace config {
namespace {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(value);
  }
  ~EnvVar() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char* value) {
    // _putenv_s keeps the C runtime's copy (getenv) and the process's in step.
    _putenv_s(name_, value ? value : "");
  }
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(DefaultPathTest, ProgramDataKnownFolderUnlessVelpadroHome) {
  {
    EnvVar home("VELPADRO_HOME", "D:/srv/velpadro");
    EXPECT_EQ(DefaultPath(), "D:/srv/velpadro/agent.json");
  }
  EnvVar home("VELPADRO_HOME", nullptr);
  // The service's environment may name another ProgramData (Wine gives it
  // C:\users\Public); the known folder is the same for every process.
  EnvVar program_data("ProgramData", "C:\\users\\Public");
  EXPECT_EQ(DefaultPath(), "C:/ProgramData/Velpadro/agent.json");
  EXPECT_EQ(SystemHome(), "C:/ProgramData/Velpadro");
}

TEST(SecureFileTest, GivesTheSettingsFileItsListAndRefusesFolders) {
  std::mutex mu;
  std::map<std::string, std::string> seen;
  base::SetAccessListHookForTesting([&](const std::string& path, const std::string& sddl) {
    std::lock_guard lock(mu);
    seen[base::BaseName(path)] = sddl;
  });
  base::ScopedTempDir dir;
  std::string file = dir / "agent.json";
  ASSERT_TRUE(base::WriteFileAtomic(file, "{}", base::kPublicFile));
  {
    std::lock_guard lock(mu);
    seen.clear();
  }
  auto st = SecureFile(file);
  base::SetAccessListHookForTesting(nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  auto user = base::ProcessUserSid();
  ASSERT_TRUE(user);
  EXPECT_EQ(seen["agent.json"], base::PermSddl(kFileMode, false, *user));
  EXPECT_EQ(seen["agent.json"].rfind("D:P(A;;FA;;;SY)(A;;FA;;;BA)", 0), 0u) << seen["agent.json"];

  EXPECT_TRUE(SecureFile(dir / "missing.json"));
  auto folder = SecureFile(dir.Path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "cannot protect " + dir.Path() + ": not a regular file");
}

}  // namespace
}  // namespace config
