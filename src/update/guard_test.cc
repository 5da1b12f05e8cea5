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
// it with the Linux system over fake programs, and the agent's program with
// its desktop program, both kept aside.
struct GuardFixture {
  TempDir home{"velpadro home"};
  FakePrograms fakes{home / "fake bin"};
  std::string dir = home / "updates";
  std::string program = home / "bin/velpadro-agent";
  std::string desktop = home / "lib/velpadro/velpadro-desktop";
  std::string installer = dir + "/" + InstallerName("1.3.0");
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  LinuxSystem sys{fakes.tools(home / "units")};
  Guard g;
  Plan plan;

  GuardFixture() {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_directories(home / "lib/velpadro");
    std::filesystem::create_directories(home / "units");
    WriteText(program, "new agent", 0755);  // what the installer laid down
    WriteText(desktop, "new desktop", 0755);
    WriteText(dir + "/previous-0", "old agent", 0755);
    WriteText(dir + "/previous-1", "old desktop", 0755);
    WriteText(installer, "package bytes", 0700);
    WriteText(home / "units/velpadro-update.service", "[Unit]\n");
    plan = Plan{.Version = "1.3.0",
                .From = "1.2.0",
                .Installer = installer,
                .SHA256 = testkit::HexSHA256("package bytes"),
                .Backups = {{.Path = program, .Copy = dir + "/previous-0"},
                            {.Path = desktop, .Copy = dir + "/previous-1"}}};
    g = Guard{.Dir = dir,
              .Sys = &sys,
              .Log = base::Logger(std::make_shared<base::TextHandler>(
                  std::vector<std::shared_ptr<base::Sink>>{log})),
              .Program = program,
              .Within = 1ms,
              .Every = 1ms};
  }
  void WritePlan() { ASSERT_TRUE(WriteJSON(dir + "/plan.json", ToJSON(plan)).has_value()); }
  // The fake dpkg reports the new version healthy, as the new agent's first
  // hello would.
  void NewVersionComesUp() {
    WriteText(home / "fake bin/dpkg-target", dir + "/healthy");
    WriteText(home / "fake bin/dpkg-writes", "1.3.0");
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Finished(bool with_tray) const {
    std::vector<std::string> calls;
    if (with_tray) {
      calls = kFinishedCalls;
      calls.push_back("systemd-run --user --machine=alice@.host --collect --quiet " + program +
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
  WriteText(f.dir + "/failed", "1.3.0");  // from an earlier attempt
  WriteText(f.dir + "/attempts.json", "{}");
  WriteText(f.dir + "/Velpadro-Setup-1.2.0.deb.part", "left over");
  f.g.Within = 1h;  // healthy at once: the wait ends on the note, not on time

  auto st = f.g.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(f.fakes.Calls(), Concat({"dpkg -i " + f.installer}, f.Finished(true)));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"attempts.json", "healthy", "install.log"}));
  EXPECT_EQ(ReadText(f.dir + "/install.log"), "installing " + f.installer + "\n");
  EXPECT_EQ(ReadText(f.program), "new agent");
  EXPECT_FALSE(testkit::Exists(f.home / "units/velpadro-update.service"));
  EXPECT_NE(f.log->Contents().find("msg=Updated from=1.2.0 to=1.3.0"), std::string::npos);
}

TEST(GuardTest, NeverHealthyRollsBack) {
  // An install without the desktop program keeps only the agent aside.
  for (bool with_desktop : {true, false}) {
    SCOPED_TRACE(with_desktop ? "with the desktop program" : "without the desktop program");
    GuardFixture f;
    if (!with_desktop) {
      std::filesystem::remove(f.desktop);
      std::filesystem::remove(f.dir + "/previous-1");
      f.plan.Backups.pop_back();
    }
    f.WritePlan();
    WriteText(f.dir + "/healthy", "1.2.0");  // the old version's note does not count
    f.fakes.Fail("dpkg", "-i");              // a failing installer: health decides

    auto st = f.g.Run(base::Context::Background());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(f.fakes.Calls(), Concat({"dpkg -i " + f.installer, "systemctl stop velpadro",
                                       "systemctl start velpadro"},
                                      f.Finished(true)));
    EXPECT_EQ(ReadText(f.program), "old agent");
    EXPECT_EQ(testkit::Mode(f.program), 0755u);
    if (with_desktop) {
      EXPECT_EQ(ReadText(f.desktop), "old desktop");
      EXPECT_EQ(testkit::Mode(f.desktop), 0755u);
    } else {
      EXPECT_FALSE(testkit::Exists(f.desktop));
    }
    EXPECT_EQ(ReadText(f.dir + "/failed"), "1.3.0");
    EXPECT_EQ(f.Names(), (std::vector<std::string>{"failed", "install.log"}));
    const std::string log = f.log->Contents();
    EXPECT_NE(log.find("level=ERROR msg=\"The installer failed\" version=1.3.0"),
              std::string::npos);
    EXPECT_NE(log.find("level=ERROR msg=\"The new version did not reach the app; putting the "
                       "previous one back\" version=1.3.0 previous=1.2.0"),
              std::string::npos)
        << log;
  }
}

TEST(GuardTest, RestartDuringTheHealthWaitOnlyWaitsAgain) {
  GuardFixture f;
  f.plan.Installing = true;
  f.WritePlan();
  WriteText(f.dir + "/installing", "");
  WriteText(f.dir + "/healthy", "1.3.0");
  WriteText(f.installer, "changed since, but no longer checked");

  auto st = f.g.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(f.fakes.Calls(), f.Finished(true));  // no installer run
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"healthy"}));
}

TEST(GuardTest, RefusesBeforeInstallingAndCleansUp) {
  struct Case {
    const char* name;
    std::function<void(GuardFixture&)> prepare;
    const char* want;  // start of the error
    bool tray;         // whether the plan's program is trusted enough to start
  };
  const Case cases[] = {
      {"installer changed",
       [](GuardFixture& f) {
         f.WritePlan();
         WriteText(f.installer, "other bytes");
       },
       "the installer changed since it was checked", true},
      {"installer is a planted link",
       [](GuardFixture& f) {
         f.WritePlan();
         WriteText(f.home / "elsewhere", "package bytes");
         std::filesystem::remove(f.installer);
         std::filesystem::create_symlink(f.home / "elsewhere", f.installer);
       },
       "open ", true},
      {"plan not JSON", [](GuardFixture& f) { WriteText(f.dir + "/plan.json", "{\"version\":"); },
       "unreadable update plan: ", false},
      {"plan of the wrong shape",
       [](GuardFixture& f) {
         WriteText(f.dir + "/plan.json", R"({"version":"1.3.0","backups":"all"})");
       },
       "unreadable update plan: ", false},
      {"backup of another program",
       [](GuardFixture& f) {
         f.plan.Backups[0].Path = "/etc/shadow";
         f.WritePlan();
       },
       "unusable update plan: the update plan would replace a program other than the agent", false},
      {"desktop program beside the agent",
       [](GuardFixture& f) {
         f.plan.Backups[1].Path = f.home / "bin/velpadro-desktop";
         f.WritePlan();
       },
       "unusable update plan: the update plan would replace a program other than the agent", false},
      {"desktop program put back from the agent's copy",
       [](GuardFixture& f) {
         f.plan.Backups[1].Copy = f.dir + "/previous-0";
         f.WritePlan();
       },
       "unusable update plan: the update plan names a copy outside the update folder", false},
      {"agent kept aside twice",
       [](GuardFixture& f) {
         f.plan.Backups[1] = f.plan.Backups[0];
         f.WritePlan();
       },
       "unusable update plan: the update plan keeps a program aside twice", false},
      {"only the desktop program kept aside",
       [](GuardFixture& f) {
         f.plan.Backups.erase(f.plan.Backups.begin());
         f.WritePlan();
       },
       "unusable update plan: the update plan does not keep the agent aside", false},
      {"copy outside the folder",
       [](GuardFixture& f) {
         f.plan.Backups[0].Copy = f.home / "elsewhere";
         f.WritePlan();
       },
       "unusable update plan: the update plan names a copy outside the update folder", false},
      {"copy climbing out",
       [](GuardFixture& f) {
         f.plan.Backups[0].Copy = f.dir + "/../previous-0";
         f.WritePlan();
       },
       "unusable update plan: the update plan names a copy outside the update folder", false},
      {"installer outside the folder",
       [](GuardFixture& f) {
         f.plan.Installer = "/tmp/Velpadro-Setup-1.3.0.deb";
         f.WritePlan();
       },
       "unusable update plan: the update plan names an installer outside", false},
      {"version that is no version",
       [](GuardFixture& f) {
         f.plan.Version = "../../x";
         f.WritePlan();
       },
       "unusable update plan: the update plan names no usable version", false},
      {"no backup",
       [](GuardFixture& f) {
         f.plan.Backups.clear();
         f.WritePlan();
       },
       "unusable update plan: the update plan keeps no program aside", false},
  };
  for (const auto& c : cases) {
    GuardFixture f;
    c.prepare(f);
    auto st = f.g.Run(base::Context::Background());
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(f.fakes.Calls(), f.Finished(c.tray)) << c.name;  // nothing installed
    EXPECT_EQ(ReadText(f.program), "new agent") << c.name;     // nothing copied
    EXPECT_EQ(ReadText(f.desktop), "new desktop") << c.name;
    EXPECT_FALSE(testkit::Exists(f.dir + "/plan.json")) << c.name;
    EXPECT_FALSE(testkit::Exists(f.dir + "/previous-0")) << c.name;
  }
}

TEST(GuardTest, NoPlanOnlyRemovesTheUnit) {
  GuardFixture f;
  auto st = f.g.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(f.fakes.Calls(), f.Finished(false));
  EXPECT_TRUE(testkit::Exists(f.dir + "/previous-0"));  // nothing else touched
}

TEST(GuardTest, RollbackCollectsEveryFailureOnItsOwnLine) {
  GuardFixture f;
  std::filesystem::remove(f.dir + "/previous-0");  // both copies missing
  std::filesystem::remove(f.dir + "/previous-1");
  f.fakes.Fail("systemctl", "start");
  auto st = f.g.Rollback(f.plan);
  ASSERT_FALSE(st.has_value());
  auto want = [&](const std::string& program, const char* copy) {
    return "cannot put " + program + " back: open " + f.dir + copy + ": No such file or directory";
  };
  std::vector<std::string> lines;
  std::istringstream in(st.error().message());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << st.error().message();
  EXPECT_EQ(lines[0], want(f.program, "/previous-0"));
  EXPECT_EQ(lines[1], want(f.desktop, "/previous-1"));
  EXPECT_EQ(lines[2], "systemctl: exit status 1 systemctl refused start");
  EXPECT_EQ(ReadText(f.dir + "/failed"), "1.3.0");
  EXPECT_EQ(f.fakes.Calls(),
            (std::vector<std::string>{"systemctl stop velpadro", "systemctl start velpadro"}));
}

TEST(GuardTest, RollbackDoesNotFollowAPlantedCopyLink) {
  GuardFixture f;
  WriteText(f.home / "secret", "not an agent");
  std::filesystem::remove(f.dir + "/previous-0");
  std::filesystem::create_symlink(f.home / "secret", f.dir + "/previous-0");
  auto st = f.g.Rollback(f.plan);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("back: open "), std::string::npos) << st.error().message();
  EXPECT_EQ(ReadText(f.program), "new agent");
}

}  // namespace
}  // namespace update
