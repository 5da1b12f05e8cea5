/*
 * Exercises the whole update hand-over. InstallFixture wires a Manager to a local download server,
 * a signing key, fake system tools, a pause/resume pair that counts its calls, a fake package
 * keeper and the real Starter. The Starter is wrapped so that cancelling the context stands in for
 * the service stopping. Each test calls Install with a signed offer for 1.3.0, then checks the
 * update folder, plan, attempts file, unit file, tool calls and counters. Some tests then run a
 * Guard over the prepared folder to check the takeover and the rollback. The failure tests check
 * which steps ran before the error, and which did not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "service/unitcheck_test.h"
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
  // The folder name holds a space, so every path built from it (program, settings, updater) must
  // be quoted in the generated unit; the ExecStart check in the first test relies on this.
  TempDir Home{"velpadro home"};
  SigningKey Key;
  StreamServer Server;
  FakePrograms Fakes{Home / "fake bin"};
  std::string Settings = Home / "agent.json";
  std::string Program = Home / "program dir/velpadro-agent";
  std::string UnitDir = Home / "units";
  // Each call of M.Pause or M.Resume bumps one of these, and the tests read them to tell whether
  // the intake was paused and whether it was handed back.
  std::atomic<int> Pauses{0}, Resumes{0};
  // What Pause reports; false drives the "still printing" failure case.
  bool Idle = true;
  // When set, KeepPackage fails with the dpkg-style message expected by the "no package to go back
  // to" case.
  bool KeepFails = false;
  std::shared_ptr<base::MemorySink> Log = std::make_shared<base::MemorySink>();
  // A fixed starting instant; M.Now moves it forward, and CountsAnAttemptOnTopOfEarlierOnes
  // compares recorded times against it.
  SysTime Now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h;
  base::ContextPtr Ctx = base::Context::Background()->Child();
  Manager M;

  // The default serves 5000 bytes, the size whose digest SignedOffer signs; the failure cases pass
  // other sizes or an HTTP status.
  explicit InstallFixture(StreamServer::Options o = {.Size = 5000}) : Server(o) {
    std::filesystem::create_directories(base::DirName(Program));
    std::filesystem::create_directories(UnitDir);
    // Its text and mode 0755 are what the first test expects in previous-0 and in the updater
    // copy.
    WriteText(Program, "the running agent", 0755);
    // The tests expect this to resolve to Home/updates.
    M.Dir = UpdateDir(Settings);
    M.Current = "1.2.0";
    M.Platform = "linux";
    M.Key = Key.PublicBase64();
    M.URL = Server.URL() + "/linux";
    M.Programs = ReplaceablePrograms(Program);  // no desktop program unless a test adds it
    M.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{Log}));
    // Each call adds one minute before returning, so successive readings always differ and a new
    // attempt's Last is later than any earlier one.
    M.Now = [this] { return Now += 1min; };
    M.IdleEvery = 1ns;
    // Returning Idle lets a test decide whether the wait for printing to end succeeds.
    M.Pause = [this] {
      Pauses++;
      return Idle;
    };
    M.Resume = [this] { Resumes++; };
    // The running version's package, as dpkg's records would rebuild it.
    M.KeepPackage = [this](const std::string& target) -> base::Status {
      // The message is checked word for word, after the "cannot keep the current package aside: "
      // prefix that Install adds.
      if (KeepFails) return base::Failf("dpkg does not list velpadro-agent as installed");
      WriteText(target, "the running package", 0600);
      return base::Ok();
    };
    // The real starter writes the unit into UnitDir and runs the fake systemctl; the lambda
    // supplies the program path it copies as the updater.
    auto start = Starter(Settings, Fakes.ToolsIn(UnitDir),
                         [this]() -> base::Result<std::string> { return Program; });
    // The service stops once the guard has started: that is the hand-over.
    M.Start = [this, start](const std::string& dir) {
      auto st = start(dir);
      // Cancelling after the start is what lets Install see the service stopping; without it
      // Install waits out HandOver, as ServiceThatIsNotStoppedInTimeTakesJobsAgain shows.
      Ctx->Cancel();
      return st;
    };
  }
  // Signed over the digest of exactly 5000 bytes, so a server sending any other size yields a
  // download that fails verification.
  update::Offer SignedOffer() const { return Key.OfferFor("1.3.0", StreamServer::DigestOf(5000)); }
};

TEST(InstallTest, PreparesTheFolderAndStartsTheGuard) {
  InstallFixture f;
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  const std::string dir = f.Home / "updates";
  // Owner-only access to the update folder.
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(ReadText(dir + "/previous-0"), "the running agent");
  EXPECT_EQ(Mode(dir + "/previous-0"), 0755u);
  EXPECT_FALSE(testkit::Exists(dir + "/previous-1"));  // no desktop program: skipped
  // The guard runs from a copy of the running program placed in the update folder, not from the
  // program that the package will replace.
  EXPECT_EQ(ReadText(dir + "/velpadro-updater"), "the running agent");
  EXPECT_EQ(Mode(dir + "/velpadro-updater"), 0755u);
  EXPECT_EQ(Mode(dir + "/Velpadro-Setup-1.3.0.deb"), 0700u);
  // Only the finished installer may remain; a partial download file must not be left behind.
  EXPECT_FALSE(testkit::Exists(dir + "/Velpadro-Setup-1.3.0.deb.part"));

  auto plan = DecodePlan(ReadText(dir + "/plan.json"));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Mode(dir + "/plan.json"), 0600u);
  EXPECT_EQ(plan->Version, "1.3.0");
  EXPECT_EQ(plan->From, "1.2.0");
  EXPECT_EQ(plan->Installer, dir + "/Velpadro-Setup-1.3.0.deb");
  EXPECT_EQ(plan->SHA256, StreamServer::DigestOf(5000));
  ASSERT_EQ(plan->Backups.size(), 1u);
  EXPECT_EQ(plan->Backups[0].Path, f.Program);
  EXPECT_EQ(plan->Backups[0].Copy, dir + "/previous-0");
  EXPECT_FALSE(plan->Installing);
  EXPECT_EQ(plan->KeptInstaller, dir + "/previous-package.deb");
  EXPECT_EQ(plan->KeptSHA256, testkit::HexSHA256("the running package"));
  EXPECT_EQ(ReadText(plan->KeptInstaller), "the running package");
  // The plan written to disk must pass the same check, against this folder and program, that the
  // guard applies.
  EXPECT_TRUE(CheckPlan(*plan, dir, f.Program).has_value());

  // Install started from empty attempts, so the offered version now has exactly one.
  Attempts a = testkit::ReadAttemptsIn(dir);
  ASSERT_EQ(a.count("1.3.0"), 1u);
  EXPECT_EQ(a["1.3.0"].Count, 1);
  EXPECT_EQ(Mode(dir + "/attempts.json"), 0600u);

  // The unit runs the copy with the settings path, quoted for systemd.
  const std::string unit = ReadText(f.UnitDir + "/velpadro-update.service");
  // Both paths hold spaces, so each is wrapped in double quotes; the match includes the trailing
  // newline to pin the whole line.
  EXPECT_NE(unit.find("ExecStart=\"" + dir + "/velpadro-updater\" guard -config \"" + f.Settings +
                      "\"\n"),
            std::string::npos)
      << unit;
  for (const char* line :
       {"Description=Velpadro update guard\n", "After=network-online.target\n", "Type=oneshot\n",
        "TimeoutStartSec=0\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // The order matters: systemd must reload the new unit before it can be enabled, and the start
  // does not wait for the guard to finish.
  EXPECT_EQ(f.Fakes.Calls(), (std::vector<std::string>{
                                 "systemctl daemon-reload",
                                 "systemctl enable velpadro-update.service",
                                 "systemctl start --no-block velpadro-update.service",
                             }));
  // One pause, and no resume: after a successful hand-over the intake stays paused while the agent
  // stops.
  EXPECT_EQ(f.Pauses, 1);
  EXPECT_EQ(f.Resumes, 0);  // handed over: the agent is stopping
  EXPECT_NE(f.Log->Contents().find("msg=\"Installing the update\" from=1.2.0 to=1.3.0"),
            std::string::npos);
}

// The update folder swapped for a link to another folder while the agent
// waits for printing to end: the plan and the attempts still go into the
// folder it prepared, and the guard is not started on the swapped path.
TEST(InstallTest, AFolderSwappedWhileWaitingIsNeverWrittenThrough) {
  InstallFixture f;
  const std::string dir = f.Home / "updates", kept = dir + ".kept", other = f.Home / "other";
  std::filesystem::create_directories(other);
  // The swap happens inside Pause, that is after the folder was prepared and before the plan and
  // attempts are written.
  f.M.Pause = [&] {
    std::filesystem::rename(dir, kept);
    std::filesystem::create_directory_symlink(other, dir);
    return true;
  };
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_FALSE(st.has_value());
  // Install notices that the path is no longer a folder and refuses before starting the guard.
  EXPECT_EQ(st.error().Message(), "cannot start the installer: " + dir + " is not a folder");
  // Nothing was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(other));
  EXPECT_TRUE(testkit::Exists(kept + "/plan.json"));
  EXPECT_EQ(testkit::ReadAttemptsIn(kept)["1.3.0"].Count, 1);
  EXPECT_TRUE(f.Fakes.Calls().empty());
}

// systemd runs the guard's program by its path at the next system start: a
// settings folder others can write (so the update folder could be swapped
// by then) gets no guard, and nothing is started.
TEST(InstallTest, NoGuardRunsFromAPlaceOthersCanChange) {
  InstallFixture f;
  // A world-writable settings folder lets other users replace the update folder before systemd
  // runs the updater by its path.
  ASSERT_EQ(::chmod(f.Home.Path().c_str(), 0777), 0);
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "cannot start the installer: the updater would run from a place others can change: "
            "other users can write to " +
                f.Home.Path());
  // The refusal comes before the updater copy and the unit are written, so no systemctl call is
  // made.
  EXPECT_FALSE(testkit::Exists(f.Home / "updates/velpadro-updater"));
  EXPECT_FALSE(testkit::Exists(f.UnitDir + "/velpadro-update.service"));
  EXPECT_TRUE(f.Fakes.Calls().empty());
}

// The guard's unit exactly as the starter leaves it, read by systemd: the
// updater's path and the settings path hold spaces.
TEST(InstallTest, GuardUnitIsOneSystemdAccepts) {
  InstallFixture f;
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto verified = service::unitcheck::SystemdVerify(f.UnitDir + "/velpadro-update.service");
  // With no systemd-analyze available there is nothing to check, so the test is skipped instead of
  // failing.
  if (!verified) GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked";
  EXPECT_TRUE(verified->Clean("velpadro-update.service")) << verified->Output;
}

TEST(InstallTest, GuardTakesOverWhatTheAgentLeft) {
  InstallFixture f;
  ASSERT_TRUE(f.M.Install(f.Ctx, f.SignedOffer(), {}).has_value());
  const std::string dir = f.Home / "updates";
  // The new version comes up when the package is installed.
  WriteText(f.Home / "fake bin/dpkg-target", dir + "/healthy");
  WriteText(f.Home / "fake bin/dpkg-writes", "1.3.0");
  LinuxSystem sys(f.Fakes.ToolsIn(f.UnitDir));
  // Within 1h leaves the new version time to report, whereas the rollback test uses 1ms so that it
  // never does.
  Guard g{.Dir = dir, .Sys = &sys, .Program = f.Program, .Within = 1h, .Every = 1ms};
  auto st = g.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // After a success only these four entries remain; the plan, the backups, the installer and the
  // kept package are all removed.
  EXPECT_EQ(left, (std::vector<std::string>{"attempts.json", "healthy", "install.log",
                                            "velpadro-updater"}));
  // The guard removes its own unit once it is done.
  EXPECT_FALSE(testkit::Exists(f.UnitDir + "/velpadro-update.service"));
}

TEST(InstallTest, FailedUpdateInstallsThePreviousPackageAgain) {
  InstallFixture f;
  const std::string desktop = f.Home / "lib/velpadro/velpadro-desktop";
  // A desktop program at this path is picked up as a second program to back up, becoming
  // previous-1.
  std::filesystem::create_directories(base::DirName(desktop));
  WriteText(desktop, "the running desktop", 0755);
  ASSERT_TRUE(f.M.Install(f.Ctx, f.SignedOffer(), {}).has_value());
  const std::string dir = f.Home / "updates";
  auto plan = DecodePlan(ReadText(dir + "/plan.json"));
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->Backups.size(), 2u);
  EXPECT_EQ(plan->Backups[1].Path, desktop);
  EXPECT_EQ(plan->Backups[1].Copy, dir + "/previous-1");
  EXPECT_EQ(ReadText(dir + "/previous-1"), "the running desktop");

  // The package lays down both programs of the new version, which never
  // reaches the app; the kept package lays the running ones down again.
  f.Fakes.DpkgLays("Velpadro-Setup-1.3.0.deb", "printf 'new agent' > '" + f.Program +
                                                   "'\nprintf 'new desktop' > '" + desktop + "'\n");
  f.Fakes.DpkgLays("previous-package.deb", "printf 'the running agent' > '" + f.Program +
                                               "'\nprintf 'the running desktop' > '" + desktop +
                                               "'\n");
  LinuxSystem sys(f.Fakes.ToolsIn(f.UnitDir));
  // With a 1ms window the new version never counts as up, so the guard treats the update as failed
  // and rolls back.
  Guard g{.Dir = dir, .Sys = &sys, .Program = f.Program, .Within = 1ms, .Every = 1ms};
  auto st = g.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadText(f.Program), "the running agent");
  EXPECT_EQ(ReadText(desktop), "the running desktop");
  EXPECT_EQ(Mode(desktop), 0755u);
  // The failed version is recorded for later offers to see.
  EXPECT_EQ(ReadText(dir + "/failed"), "1.3.0");
  EXPECT_FALSE(testkit::Exists(dir + "/previous-1"));
  EXPECT_FALSE(testkit::Exists(dir + "/previous-package.deb"));
  const auto calls = f.Fakes.Calls();
  // The rollback goes through dpkg, installing the kept package exactly once, rather than copying
  // the backups over the programs.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) {
                            return c.starts_with("dpkg -i ") &&
                                   c.ends_with("/previous-package.deb");
                          }),
            1);
}

TEST(InstallTest, CountsAnAttemptOnTopOfEarlierOnes) {
  InstallFixture f;
  Attempts before;
  // Worked case: 1.3.0 starts at Count 2 with Last 30h back, and Install raises it to 3; 1.1.0
  // stays at 3 because only the offered version is counted.
  before["1.3.0"] = Attempt{.Count = 2, .Last = f.Now - 30h};
  before["1.1.0"] = Attempt{.Count = 3, .Last = f.Now - 300h};
  ASSERT_TRUE(f.M.Install(f.Ctx, f.SignedOffer(), before).has_value());
  Attempts after = testkit::ReadAttemptsIn(f.Home / "updates");
  EXPECT_EQ(after["1.3.0"].Count, 3);
  EXPECT_EQ(after["1.1.0"].Count, 3);
  EXPECT_GT(after["1.3.0"].Last, before["1.3.0"].Last);
}

TEST(InstallTest, FailuresBeforeTheAttemptAreNotCounted) {
  struct Case {
    const char* Name;
    StreamServer::Options Server;
    bool Idle;
    const char* Want;
    bool KeepFails = false;
  };
  // Each case fails before the plan is written, so no attempt is recorded: a refused download,
  // 4999 bytes that miss the signed digest, a printer that stays busy, and no package to keep.
  const Case cases[] = {
      {"download refused",
       {.Size = 10, .Status = 404},
       true,
       "cannot download the update: HTTP 404"},
      {"download of other bytes",
       {.Size = 4999},
       true,
       "the downloaded file is not the signed one"},
      {"still printing", {.Size = 5000}, false, "still printing; tried again at the next offer"},
      {"no package to go back to",
       {.Size = 5000},
       true,
       "cannot keep the current package aside: dpkg does not list velpadro-agent as installed",
       true},
  };
  for (const auto& c : cases) {
    InstallFixture f(c.Server);
    f.Idle = c.Idle;
    f.KeepFails = c.KeepFails;
    auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
    ASSERT_FALSE(st.has_value()) << c.Name;
    EXPECT_EQ(st.error().Message(), c.Want) << c.Name;
    EXPECT_FALSE(testkit::Exists(f.Home / "updates/attempts.json")) << c.Name;
    EXPECT_FALSE(testkit::Exists(f.Home / "updates/plan.json")) << c.Name;
    // The package is kept aside before the intake is paused, so a keeping failure leaves Pause
    // uncalled.
    if (c.KeepFails) {
      EXPECT_EQ(f.Pauses, 0) << c.Name;  // refused before the intake pauses
    }
    // This holds in every case, including the one where Pause was called and reported busy.
    EXPECT_EQ(f.Resumes, 0) << c.Name;  // never paused
    EXPECT_TRUE(f.Fakes.Calls().empty()) << c.Name;
  }
}

TEST(InstallTest, GuardThatCannotStartResumesTheIntake) {
  InstallFixture f;
  // The fake systemctl fails the enable call, which comes after the plan and attempts are written.
  f.Fakes.Fail("systemctl", "enable");
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "cannot start the installer: systemctl: exit status 1 systemctl refused enable");
  // The guard never started, so Install hands the intake back.
  EXPECT_EQ(f.Resumes, 1);
  EXPECT_EQ(testkit::ReadAttemptsIn(f.Home / "updates")["1.3.0"].Count,
            1);  // counted: the plan was written
  EXPECT_TRUE(testkit::Exists(f.Home / "updates/plan.json"));
}

TEST(InstallTest, ServiceThatIsNotStoppedInTimeTakesJobsAgain) {
  InstallFixture f;
  // The guard starts, but nothing stops the service.
  f.M.Start = Starter(f.Settings, f.Fakes.ToolsIn(f.UnitDir),
                      [&]() -> base::Result<std::string> { return f.Program; });
  // Without the cancelling wrapper, nothing signals a stop, and Install gives up after this short
  // wait.
  f.M.HandOver = 1ms;
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "the installer did not stop the service");
  EXPECT_EQ(f.Resumes, 1);
}

TEST(InstallTest, NoProgramToKeepAside) {
  InstallFixture f;
  // With no existing program there is nothing to back up, and Install fails before pausing.
  f.M.Programs = {f.Home / "gone"};
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no installed program found to keep aside");
  EXPECT_EQ(f.Pauses, 0);
}

TEST(InstallTest, UpdateFolderThatIsALinkIsRefused) {
  InstallFixture f;
  std::filesystem::create_directories(f.Home / "elsewhere");
  ASSERT_EQ(::symlink((f.Home / "elsewhere").c_str(), (f.Home / "updates").c_str()), 0);
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_FALSE(st.has_value());
  // A linked update folder is refused before any download is requested, and nothing lands in the
  // link's target.
  EXPECT_TRUE(f.Server.Targets().empty());
  EXPECT_TRUE(std::filesystem::is_empty(f.Home / "elsewhere"));
}

TEST(InstallTest, LinksPlantedInTheFolderAreReplacedNeverFollowed) {
  InstallFixture f;
  const std::string dir = f.Home / "updates";
  const std::string victim = f.Home / "victim";
  WriteText(victim, "keep me");
  std::filesystem::create_directories(dir);
  // Links sit at the final names and at the temporary names Install writes through; every one must
  // be replaced, never written through to the victim.
  for (const char* name : {"previous-0", "previous-0.new", "plan.json.tmp", "attempts.json.tmp",
                           "velpadro-updater.new", "Velpadro-Setup-1.3.0.deb"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/" + name).c_str()), 0) << name;
  }
  auto st = f.M.Install(f.Ctx, f.SignedOffer(), {});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadText(victim), "keep me");
  EXPECT_EQ(ReadText(dir + "/previous-0"), "the running agent");
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/previous-0"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/Velpadro-Setup-1.3.0.deb"));
}

}  // namespace
}  // namespace update
