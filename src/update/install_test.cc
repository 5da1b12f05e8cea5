#include <gtest/gtest.h>

#include <atomic>

#include "update/guard.h"
#include "update/manager.h"
#include "update/testkit_test.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testkit::FakePrograms;
using testkit::Mode;
using testkit::ReadText;
using testkit::SigningKey;
using testkit::StreamServer;
using testkit::TempDir;
using testkit::WriteText;

// An installation against a download server, a fake hub client (pause and
// resume counted), fake systemctl and the real starter, all under a folder
// whose path holds spaces.
struct InstallFixture {
  TempDir home{"velpadro home"};
  SigningKey key;
  StreamServer server;
  FakePrograms fakes{home / "fake bin"};
  std::string settings = home / "agent.json";
  std::string program = home / "program dir/velpadro-agent";
  std::string unit_dir = home / "units";
  std::atomic<int> pauses{0}, resumes{0};
  bool idle = true;
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  SysTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h;
  base::ContextPtr ctx = base::Context::Background()->Child();
  Manager m;

  explicit InstallFixture(StreamServer::Options o = {.size = 5000}) : server(o) {
    std::filesystem::create_directories(base::DirName(program));
    std::filesystem::create_directories(unit_dir);
    WriteText(program, "the running agent", 0755);
    m.Dir = UpdateDir(settings);
    m.Current = "1.2.0";
    m.Platform = "linux";
    m.Key = key.PublicBase64();
    m.URL = server.url() + "/linux";
    m.Programs = ReplaceablePrograms(program);  // no desktop program unless a test adds it
    m.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{log}));
    m.Now = [this] { return now += 1min; };
    m.IdleEvery = 1ns;
    m.Pause = [this] {
      pauses++;
      return idle;
    };
    m.Resume = [this] { resumes++; };
    auto start = Starter(settings, fakes.tools(unit_dir),
                         [this]() -> base::Result<std::string> { return program; });
    // The service stops once the guard has started: that is the hand-over.
    m.Start = [this, start](const std::string& dir) {
      auto st = start(dir);
      ctx->Cancel();
      return st;
    };
  }
  Offer offer() const { return key.OfferFor("1.3.0", StreamServer::DigestOf(5000)); }
};

TEST(InstallTest, PreparesTheFolderAndStartsTheGuard) {
  InstallFixture f;
  auto st = f.m.Install(f.ctx, f.offer(), {});
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const std::string dir = f.home / "updates";
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(ReadText(dir + "/previous-0"), "the running agent");
  EXPECT_EQ(Mode(dir + "/previous-0"), 0755u);
  EXPECT_FALSE(testkit::Exists(dir + "/previous-1"));  // no desktop program: skipped
  EXPECT_EQ(ReadText(dir + "/velpadro-updater"), "the running agent");
  EXPECT_EQ(Mode(dir + "/velpadro-updater"), 0755u);
  EXPECT_EQ(Mode(dir + "/Velpadro-Setup-1.3.0.deb"), 0700u);
  EXPECT_FALSE(testkit::Exists(dir + "/Velpadro-Setup-1.3.0.deb.part"));

  auto plan = DecodePlan(ReadText(dir + "/plan.json"));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Mode(dir + "/plan.json"), 0600u);
  EXPECT_EQ(plan->Version, "1.3.0");
  EXPECT_EQ(plan->From, "1.2.0");
  EXPECT_EQ(plan->Installer, dir + "/Velpadro-Setup-1.3.0.deb");
  EXPECT_EQ(plan->SHA256, StreamServer::DigestOf(5000));
  ASSERT_EQ(plan->Backups.size(), 1u);
  EXPECT_EQ(plan->Backups[0].Path, f.program);
  EXPECT_EQ(plan->Backups[0].Copy, dir + "/previous-0");
  EXPECT_FALSE(plan->Installing);
  EXPECT_TRUE(CheckPlan(*plan, dir, f.program).has_value());

  Attempts a = ReadAttempts(dir);
  ASSERT_EQ(a.count("1.3.0"), 1u);
  EXPECT_EQ(a["1.3.0"].Count, 1);
  EXPECT_EQ(Mode(dir + "/attempts.json"), 0600u);

  // The unit runs the copy with the settings path, quoted for systemd.
  const std::string unit = ReadText(f.unit_dir + "/velpadro-update.service");
  EXPECT_NE(unit.find("ExecStart=\"" + dir + "/velpadro-updater\" guard -config \"" + f.settings +
                      "\"\n"),
            std::string::npos)
      << unit;
  for (const char* line :
       {"Description=Velpadro update guard\n", "After=network-online.target\n", "Type=oneshot\n",
        "TimeoutStartSec=0\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(f.fakes.Calls(), (std::vector<std::string>{
                                 "systemctl daemon-reload",
                                 "systemctl enable velpadro-update.service",
                                 "systemctl start --no-block velpadro-update.service",
                             }));
  EXPECT_EQ(f.pauses, 1);
  EXPECT_EQ(f.resumes, 0);  // handed over: the agent is stopping
  EXPECT_NE(f.log->Contents().find("msg=\"Installing the update\" from=1.2.0 to=1.3.0"),
            std::string::npos);
}

TEST(InstallTest, GuardTakesOverWhatTheAgentLeft) {
  InstallFixture f;
  ASSERT_TRUE(f.m.Install(f.ctx, f.offer(), {}).has_value());
  const std::string dir = f.home / "updates";
  // The new version comes up when the package is installed.
  WriteText(f.home / "fake bin/dpkg-target", dir + "/healthy");
  WriteText(f.home / "fake bin/dpkg-writes", "1.3.0");
  LinuxSystem sys(f.fakes.tools(f.unit_dir));
  Guard g{.Dir = dir, .Sys = &sys, .Program = f.program, .Within = 1h, .Every = 1ms};
  auto st = g.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"attempts.json", "healthy", "install.log",
                                            "velpadro-updater"}));
  EXPECT_FALSE(testkit::Exists(f.unit_dir + "/velpadro-update.service"));
}

TEST(InstallTest, FailedUpdatePutsTheAgentAndItsDesktopProgramBack) {
  InstallFixture f;
  const std::string desktop = f.home / "lib/velpadro/velpadro-desktop";
  std::filesystem::create_directories(base::DirName(desktop));
  WriteText(desktop, "the running desktop", 0755);
  ASSERT_TRUE(f.m.Install(f.ctx, f.offer(), {}).has_value());
  const std::string dir = f.home / "updates";
  auto plan = DecodePlan(ReadText(dir + "/plan.json"));
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->Backups.size(), 2u);
  EXPECT_EQ(plan->Backups[1].Path, desktop);
  EXPECT_EQ(plan->Backups[1].Copy, dir + "/previous-1");
  EXPECT_EQ(ReadText(dir + "/previous-1"), "the running desktop");

  // The package lays down both programs of the new version, which never
  // reaches the app.
  WriteText(f.program, "new agent", 0755);
  WriteText(desktop, "new desktop", 0755);
  LinuxSystem sys(f.fakes.tools(f.unit_dir));
  Guard g{.Dir = dir, .Sys = &sys, .Program = f.program, .Within = 1ms, .Every = 1ms};
  auto st = g.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(ReadText(f.program), "the running agent");
  EXPECT_EQ(ReadText(desktop), "the running desktop");
  EXPECT_EQ(Mode(desktop), 0755u);
  EXPECT_EQ(ReadText(dir + "/failed"), "1.3.0");
  EXPECT_FALSE(testkit::Exists(dir + "/previous-1"));
}

TEST(InstallTest, CountsAnAttemptOnTopOfEarlierOnes) {
  InstallFixture f;
  Attempts before;
  before["1.3.0"] = Attempt{.Count = 2, .Last = f.now - 30h};
  before["1.1.0"] = Attempt{.Count = 3, .Last = f.now - 300h};
  ASSERT_TRUE(f.m.Install(f.ctx, f.offer(), before).has_value());
  Attempts after = ReadAttempts(f.home / "updates");
  EXPECT_EQ(after["1.3.0"].Count, 3);
  EXPECT_EQ(after["1.1.0"].Count, 3);
  EXPECT_GT(after["1.3.0"].Last, before["1.3.0"].Last);
}

TEST(InstallTest, FailuresBeforeTheAttemptAreNotCounted) {
  struct Case {
    const char* name;
    StreamServer::Options server;
    bool idle;
    const char* want;
  };
  const Case cases[] = {
      {"download refused",
       {.size = 10, .status = 404},
       true,
       "cannot download the update: HTTP 404"},
      {"download of other bytes",
       {.size = 4999},
       true,
       "the downloaded file is not the signed one"},
      {"still printing", {.size = 5000}, false, "still printing; tried again at the next offer"},
  };
  for (const auto& c : cases) {
    InstallFixture f(c.server);
    f.idle = c.idle;
    auto st = f.m.Install(f.ctx, f.offer(), {});
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_FALSE(testkit::Exists(f.home / "updates/attempts.json")) << c.name;
    EXPECT_FALSE(testkit::Exists(f.home / "updates/plan.json")) << c.name;
    EXPECT_EQ(f.resumes, 0) << c.name;  // never paused
    EXPECT_TRUE(f.fakes.Calls().empty()) << c.name;
  }
}

TEST(InstallTest, GuardThatCannotStartResumesTheIntake) {
  InstallFixture f;
  f.fakes.Fail("systemctl", "enable");
  auto st = f.m.Install(f.ctx, f.offer(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "cannot start the installer: systemctl: exit status 1 systemctl refused enable");
  EXPECT_EQ(f.resumes, 1);
  EXPECT_EQ(ReadAttempts(f.home / "updates")["1.3.0"].Count, 1);  // counted: the plan was written
  EXPECT_TRUE(testkit::Exists(f.home / "updates/plan.json"));
}

TEST(InstallTest, ServiceThatIsNotStoppedInTimeTakesJobsAgain) {
  InstallFixture f;
  // The guard starts, but nothing stops the service.
  f.m.Start = Starter(f.settings, f.fakes.tools(f.unit_dir),
                      [&]() -> base::Result<std::string> { return f.program; });
  f.m.HandOver = 1ms;
  auto st = f.m.Install(f.ctx, f.offer(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "the installer did not stop the service");
  EXPECT_EQ(f.resumes, 1);
}

TEST(InstallTest, NoProgramToKeepAside) {
  InstallFixture f;
  f.m.Programs = {f.home / "gone"};
  auto st = f.m.Install(f.ctx, f.offer(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no installed program found to keep aside");
  EXPECT_EQ(f.pauses, 0);
}

TEST(InstallTest, UpdateFolderThatIsALinkIsRefused) {
  InstallFixture f;
  std::filesystem::create_directories(f.home / "elsewhere");
  ASSERT_EQ(::symlink((f.home / "elsewhere").c_str(), (f.home / "updates").c_str()), 0);
  auto st = f.m.Install(f.ctx, f.offer(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(f.server.Targets().empty());
  EXPECT_TRUE(std::filesystem::is_empty(f.home / "elsewhere"));
}

TEST(InstallTest, LinksPlantedInTheFolderAreReplacedNeverFollowed) {
  InstallFixture f;
  const std::string dir = f.home / "updates";
  const std::string victim = f.home / "victim";
  WriteText(victim, "keep me");
  std::filesystem::create_directories(dir);
  for (const char* name : {"previous-0", "previous-0.new", "plan.json.tmp", "attempts.json.tmp",
                           "velpadro-updater.new", "Velpadro-Setup-1.3.0.deb"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/" + name).c_str()), 0) << name;
  }
  auto st = f.m.Install(f.ctx, f.offer(), {});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(ReadText(victim), "keep me");
  EXPECT_EQ(ReadText(dir + "/previous-0"), "the running agent");
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/previous-0"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/Velpadro-Setup-1.3.0.deb"));
}

}  // namespace
}  // namespace update
