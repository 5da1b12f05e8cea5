// The guard command as the guard's unit runs it: the executable itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/process.h"

namespace app {
namespace {

// A scratch home for one run of the executable's guard command. It holds a settings folder with an
// empty updates folder, a units folder, and a fake systemctl script that appends each call's
// arguments to a file named "calls". The whole folder is removed when the value is destroyed.
struct GuardRun {
  std::string Dir;
  GuardRun() {
    std::string tmpl = std::string(::testing::TempDir()) + "guard-cmd-XXXXXX";
    Dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(Dir + "/home/updates");
    std::filesystem::create_directories(Dir + "/units");
    std::ofstream(Dir + "/systemctl")
        << "#!/bin/sh\necho \"systemctl $*\" >> '" << Dir << "/calls'\n";
    // owner_all includes the execute bit, without which the script could not be run as a program.
    std::filesystem::permissions(Dir + "/systemctl", std::filesystem::perms::owner_all);
  }
  ~GuardRun() { std::filesystem::remove_all(Dir); }
  base::CommandResult Run() {
    base::RunOptions opts;
    // Never the real systemctl or unit folder.
    opts.Env = {{"VELPADRO_SYSTEMCTL", Dir + "/systemctl"},
                {"VELPADRO_SYSTEMD_DIR", Dir + "/units"},
                {"VELPADRO_DPKG", Dir + "/no-dpkg"}};
    base::CommandResult r;
    (void)base::RunCommand(base::Context::Background(), VELPADRO_AGENT_EXE,
                           {"guard", "-config", Dir + "/home/agent.json"}, opts, &r);
    return r;
  }
  std::string Read(const std::string& name) {
    return base::ReadFile(Dir + "/" + name).value_or("");
  }
  // Returns the contents of the first file in the logs folder, where the guard writes its daily
  // file, or an empty string when there is none.
  std::string DailyLog() {
    for (const auto& e : std::filesystem::directory_iterator(Dir + "/home/logs"))
      return base::ReadFile(e.path().string()).value_or("");
    return "";
  }
};

TEST(GuardCommandTest, NoPlanEndsQuietlyAndRemovesTheUnit) {
  GuardRun g;
  auto r = g.Run();
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  // With no plan file, the guard only disables its unit and then reloads the unit manager, in that
  // order.
  EXPECT_EQ(g.Read("calls"),
            "systemctl disable velpadro-update.service\nsystemctl daemon-reload\n");
}

TEST(GuardCommandTest, UnreadablePlanFailsWithTheReasonInBothLogs) {
  GuardRun g;
  // A cut-off JSON document makes the plan unreadable; the extra previous-0 file shows that the
  // guard still clears the updates folder.
  std::ofstream(g.Dir + "/home/updates/plan.json") << "{\"version\":";
  std::ofstream(g.Dir + "/home/updates/previous-0") << "copy";
  auto r = g.Run();
  EXPECT_EQ(r.ExitCode, 1);
  const std::string want =
      "level=ERROR msg=\"The update guard failed\" error=\"unreadable update plan: ";
  EXPECT_NE(r.Output.find(want), std::string::npos) << r.Output;
  EXPECT_NE(g.DailyLog().find(want), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(g.Dir + "/home/updates/plan.json"));
  EXPECT_FALSE(std::filesystem::exists(g.Dir + "/home/updates/previous-0"));
}

}  // namespace
}  // namespace app
