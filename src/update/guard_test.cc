#include "update/guard.h"

#include <gtest/gtest.h>

#include "update/testkit_test.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testkit::FakePrograms;
using testkit::ReadText;
using testkit::TempDir;
using testkit::WriteText;

const std::vector<std::string> kFinishedCalls = {
    "loginctl list-sessions --no-legend --no-pager",
    "loginctl show-session 3 --property=Name --property=Type --property=Active",
    "loginctl show-session 4 --property=Name --property=Type --property=Active",
};

// An update folder as the agent leaves it for version 1.3.0, the guard on
// it with the Linux system over fake programs, and the agent's program.
struct GuardFixture {
  TempDir Home{"velpadro home"};
  FakePrograms Fakes{Home / "fake bin"};
  std::string Dir = Home / "updates";
  std::string Program = Home / "bin/velpadro-agent";
  std::string Installer = Dir + "/" + InstallerName("1.3.0");
  std::shared_ptr<base::MemorySink> Log = std::make_shared<base::MemorySink>();
  LinuxSystem Sys{Fakes.ToolsIn(Home / "units")};
  Guard G;
  update::Plan Plan;

  GuardFixture() {
    std::filesystem::create_directories(Dir);
    std::filesystem::create_directories(Home / "bin");
    std::filesystem::create_directories(Home / "units");
    WriteText(Program, "new agent", 0755);  // what the installer laid down
    WriteText(Dir + "/previous-0", "old agent", 0755);
    WriteText(Installer, "package bytes", 0700);
    WriteText(Home / "units/velpadro-update.service", "[Unit]\n");
    Plan = update::Plan{.Version = "1.3.0",
                        .From = "1.2.0",
                        .Installer = Installer,
                        .SHA256 = testkit::HexSHA256("package bytes"),
                        .Backups = {{.Path = Program, .Copy = Dir + "/previous-0"}}};
    G = Guard{.Dir = Dir,
              .Sys = &Sys,
              .Log = base::Logger(std::make_shared<base::TextHandler>(
                  std::vector<std::shared_ptr<base::Sink>>{Log})),
              .Program = Program,
              .Within = 1ms,
              .Every = 1ms};
  }
  void WritePlan() { ASSERT_TRUE(WriteJSON(Dir + "/plan.json", ToJSON(Plan)).has_value()); }
  // The fake dpkg reports the new version healthy, as the new agent's first
  // hello would.
  void NewVersionComesUp() {
    WriteText(Home / "fake bin/dpkg-target", Dir + "/healthy");
    WriteText(Home / "fake bin/dpkg-writes", "1.3.0");
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Finished(bool with_tray) const {
    std::vector<std::string> calls;
    if (with_tray) {
      calls = kFinishedCalls;
      calls.push_back("systemd-run --user --machine=alice@.host --collect --quiet " + Program +
                      " tray");
    }
    calls.push_back("systemctl disable velpadro-update.service");
    calls.push_back("systemctl daemon-reload");
    return calls;
  }
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GuardTest, NewVersionHealthyInTime) {
  GuardFixture f;
  f.WritePlan();
  f.NewVersionComesUp();
  WriteText(f.Dir + "/failed", "1.3.0");  // from an earlier attempt
  WriteText(f.Dir + "/attempts.json", "{}");
  WriteText(f.Dir + "/Velpadro-Setup-1.2.0.deb.part", "left over");
  f.G.Within = 1h;  // healthy at once: the wait ends on the note, not on time

  auto st = f.G.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(f.Fakes.Calls(), Concat({"dpkg -i " + f.Installer}, f.Finished(true)));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"attempts.json", "healthy", "install.log"}));
  EXPECT_EQ(ReadText(f.Dir + "/install.log"), "installing " + f.Installer + "\n");
  EXPECT_EQ(ReadText(f.Program), "new agent");
  EXPECT_FALSE(testkit::Exists(f.Home / "units/velpadro-update.service"));
  EXPECT_NE(f.Log->Contents().find("msg=Updated from=1.2.0 to=1.3.0"), std::string::npos);
}

TEST(GuardTest, NeverHealthyRollsBack) {
  GuardFixture f;
  f.WritePlan();
  WriteText(f.Dir + "/healthy", "1.2.0");  // the old version's note does not count
  f.Fakes.Fail("dpkg", "-i");              // a failing installer: health decides

  auto st = f.G.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(f.Fakes.Calls(), Concat({"dpkg -i " + f.Installer, "systemctl stop velpadro",
                                     "systemctl start velpadro"},
                                    f.Finished(true)));
  EXPECT_EQ(ReadText(f.Program), "old agent");
  EXPECT_EQ(testkit::Mode(f.Program), 0755u);
  EXPECT_EQ(ReadText(f.Dir + "/failed"), "1.3.0");
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"failed", "install.log"}));
  const std::string log = f.Log->Contents();
  EXPECT_NE(log.find("level=ERROR msg=\"The installer failed\" version=1.3.0"), std::string::npos);
  EXPECT_NE(log.find("level=ERROR msg=\"The new version did not reach the app; putting the "
                     "previous one back\" version=1.3.0 previous=1.2.0"),
            std::string::npos)
      << log;
}

TEST(GuardTest, RestartDuringTheHealthWaitOnlyWaitsAgain) {
  GuardFixture f;
  f.Plan.Installing = true;
  f.WritePlan();
  WriteText(f.Dir + "/installing", "");
  WriteText(f.Dir + "/healthy", "1.3.0");
  WriteText(f.Installer, "changed since, but no longer checked");

  auto st = f.G.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(f.Fakes.Calls(), f.Finished(true));  // no installer run
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"healthy"}));
}

TEST(GuardTest, RefusesBeforeInstallingAndCleansUp) {
  struct Case {
    const char* Name;
    std::function<void(GuardFixture&)> Prepare;
    const char* Want;  // start of the error
    bool Tray;         // whether the plan's program is trusted enough to start
  };
  const Case cases[] = {
      {"installer changed",
       [](GuardFixture& f) {
         f.WritePlan();
         WriteText(f.Installer, "other bytes");
       },
       "the installer changed since it was checked", true},
      {"installer is a planted link",
       [](GuardFixture& f) {
         f.WritePlan();
         WriteText(f.Home / "elsewhere", "package bytes");
         std::filesystem::remove(f.Installer);
         std::filesystem::create_symlink(f.Home / "elsewhere", f.Installer);
       },
       "open ", true},
      {"plan not JSON", [](GuardFixture& f) { WriteText(f.Dir + "/plan.json", "{\"version\":"); },
       "unreadable update plan: ", false},
      {"plan of the wrong shape",
       [](GuardFixture& f) {
         WriteText(f.Dir + "/plan.json", R"({"version":"1.3.0","backups":"all"})");
       },
       "unreadable update plan: ", false},
      {"backup of another program",
       [](GuardFixture& f) {
         f.Plan.Backups[0].Path = "/etc/shadow";
         f.WritePlan();
       },
       "unusable update plan: the update plan would replace a program other than the agent", false},
      {"copy outside the folder",
       [](GuardFixture& f) {
         f.Plan.Backups[0].Copy = f.Home / "elsewhere";
         f.WritePlan();
       },
       "unusable update plan: the update plan names a copy outside the update folder", false},
      {"copy climbing out",
       [](GuardFixture& f) {
         f.Plan.Backups[0].Copy = f.Dir + "/../previous-0";
         f.WritePlan();
       },
       "unusable update plan: the update plan names a copy outside the update folder", false},
      {"installer outside the folder",
       [](GuardFixture& f) {
         f.Plan.Installer = "/tmp/Velpadro-Setup-1.3.0.deb";
         f.WritePlan();
       },
       "unusable update plan: the update plan names an installer outside", false},
      {"version that is no version",
       [](GuardFixture& f) {
         f.Plan.Version = "../../x";
         f.WritePlan();
       },
       "unusable update plan: the update plan names no usable version", false},
      {"no backup",
       [](GuardFixture& f) {
         f.Plan.Backups.clear();
         f.WritePlan();
       },
       "unusable update plan: the update plan keeps no program aside", false},
  };
  for (const auto& c : cases) {
    GuardFixture f;
    c.Prepare(f);
    auto st = f.G.Run(base::Context::Background());
    ASSERT_FALSE(st.has_value()) << c.Name;
    EXPECT_TRUE(st.error().Message().starts_with(c.Want)) << c.Name << ": " << st.error().Message();
    EXPECT_EQ(f.Fakes.Calls(), f.Finished(c.Tray)) << c.Name;  // nothing installed
    EXPECT_EQ(ReadText(f.Program), "new agent") << c.Name;     // nothing copied
    EXPECT_FALSE(testkit::Exists(f.Dir + "/plan.json")) << c.Name;
    EXPECT_FALSE(testkit::Exists(f.Dir + "/previous-0")) << c.Name;
  }
}

TEST(GuardTest, NoPlanOnlyRemovesTheUnit) {
  GuardFixture f;
  auto st = f.G.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(f.Fakes.Calls(), f.Finished(false));
  EXPECT_TRUE(testkit::Exists(f.Dir + "/previous-0"));  // nothing else touched
}

TEST(GuardTest, RollbackCollectsEveryFailureOnItsOwnLine) {
  GuardFixture f;
  f.Plan.Backups.push_back({.Path = f.Program, .Copy = f.Dir + "/previous-1"});
  std::filesystem::remove(f.Dir + "/previous-0");  // both copies missing
  f.Fakes.Fail("systemctl", "start");
  auto st = f.G.Rollback(f.Plan);
  ASSERT_FALSE(st.has_value());
  const std::string want_prefix = "cannot put " + f.Program + " back: open " + f.Dir;
  std::vector<std::string> lines;
  std::istringstream in(st.error().Message());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << st.error().Message();
  EXPECT_EQ(lines[0], want_prefix + "/previous-0: No such file or directory");
  EXPECT_EQ(lines[1], want_prefix + "/previous-1: No such file or directory");
  EXPECT_EQ(lines[2], "systemctl: exit status 1 systemctl refused start");
  EXPECT_EQ(ReadText(f.Dir + "/failed"), "1.3.0");
  EXPECT_EQ(f.Fakes.Calls(),
            (std::vector<std::string>{"systemctl stop velpadro", "systemctl start velpadro"}));
}

TEST(GuardTest, RollbackDoesNotFollowAPlantedCopyLink) {
  GuardFixture f;
  WriteText(f.Home / "secret", "not an agent");
  std::filesystem::remove(f.Dir + "/previous-0");
  std::filesystem::create_symlink(f.Home / "secret", f.Dir + "/previous-0");
  auto st = f.G.Rollback(f.Plan);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("back: open "), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadText(f.Program), "new agent");
}

}  // namespace
}  // namespace update
