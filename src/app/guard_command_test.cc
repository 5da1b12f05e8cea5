// The guard command as the guard's unit runs it: the executable itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/process.h"

namespace app {
namespace {

// Scratch folders for one run of the executable's guard command. The fake systemctl script records
// every call's arguments in "calls", so the test can read back what the guard asked of the unit
// manager. Everything under the folder goes when the value is destroyed.
struct GuardRun {
  std::string dir;
  GuardRun() {
    std::string tmpl = std::string(::testing::TempDir()) + "guard-cmd-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir + "/home/updates");
    std::filesystem::create_directories(dir + "/units");
    std::ofstream(dir + "/systemctl")
        << "#!/bin/sh\necho \"systemctl $*\" >> '" << dir << "/calls'\n";
    // Without owner execute permission, the script could not be started as systemctl.
    std::filesystem::permissions(dir + "/systemctl", std::filesystem::perms::owner_all);
  }
  ~GuardRun() { std::filesystem::remove_all(dir); }
  base::CommandResult Run() {
    base::RunOptions opts;
    // Never the real systemctl or unit folder.
    opts.env = {{"VELPADRO_SYSTEMCTL", dir + "/systemctl"},
                {"VELPADRO_SYSTEMD_DIR", dir + "/units"},
                {"VELPADRO_DPKG", dir + "/no-dpkg"}};
    base::CommandResult r;
    (void)base::RunCommand(base::Context::Background(), VELPADRO_AGENT_EXE,
                           {"guard", "-config", dir + "/home/agent.json"}, opts, &r);
    return r;
  }
  std::string Read(const std::string& name) {
    return base::ReadFile(dir + "/" + name).value_or("");
  }
  // Reads the first file in the logs folder, which is the guard's daily log, or returns an empty
  // string if the folder has no files.
  std::string DailyLog() {
    for (const auto& e : std::filesystem::directory_iterator(dir + "/home/logs"))
      return base::ReadFile(e.path().string()).value_or("");
    return "";
  }
};

TEST(GuardCommandTest, NoPlanEndsQuietlyAndRemovesTheUnit) {
  GuardRun g;
  auto r = g.Run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // No plan means the only work is to disable the guard's unit and reload, in that order.
  EXPECT_EQ(g.Read("calls"),
            "systemctl disable velpadro-update.service\nsystemctl daemon-reload\n");
}

TEST(GuardCommandTest, UnreadablePlanFailsWithTheReasonInBothLogs) {
  GuardRun g;
  // Truncated JSON makes the plan unreadable; the stray copy beside it checks that the folder is
  // still cleaned.
  std::ofstream(g.dir + "/home/updates/plan.json") << "{\"version\":";
  std::ofstream(g.dir + "/home/updates/previous-0") << "copy";
  auto r = g.Run();
  EXPECT_EQ(r.exit_code, 1);
  const std::string want =
      "level=ERROR msg=\"The update guard failed\" error=\"unreadable update plan: ";
  EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
  // The same error line must reach both the command's output and the daily log file.
  EXPECT_NE(g.DailyLog().find(want), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(g.dir + "/home/updates/plan.json"));
  EXPECT_FALSE(std::filesystem::exists(g.dir + "/home/updates/previous-0"));
}

}  // namespace
}  // namespace app
