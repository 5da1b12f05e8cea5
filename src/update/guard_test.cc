/*
 * Runs the guard end to end on a real temporary update folder, with the Linux system driving fake
 * dpkg, systemctl, loginctl and systemd-run programs whose calls are recorded. GuardFixture lays
 * out what the agent leaves for version 1.3.0: the new programs on disk, their old copies and the
 * installer in the folder, and a plan naming them. Each test writes the plan, bends the fakes or
 * the files, runs the guard and compares the recorded calls, the folder's names, the programs'
 * contents and the log. The guard names files through its folder handle, so Calls rewrites that
 * prefix before comparing.
 */
#include "update/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "update/testkit_test.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testkit::FakePrograms;
using testkit::ReadText;
using testkit::TempDir;
using testkit::WriteText;

// The session lookups the fake loginctl answers; Finished(true) puts these before starting the
// tray in a session.
const std::vector<std::string> kFinishedCalls = {
    "loginctl list-sessions --no-legend --no-pager",
    "loginctl show-session 3 --property=Name --property=Type --property=Active",
    "loginctl show-session 4 --property=Name --property=Type --property=Active",
};

// An update folder as the agent leaves it for version 1.3.0, the guard on
// it with the Linux system over fake programs, and the agent's program with
// its desktop program, both kept aside.
struct GuardFixture {
  TempDir Home{"velpadro home"};
  FakePrograms Fakes{Home / "fake bin"};
  std::string Dir = Home / "updates";
  std::string Program = Home / "bin/velpadro-agent";
  std::string Desktop = Home / "lib/velpadro/velpadro-desktop";
  std::string Installer = Dir + "/" + InstallerName("1.3.0");
  std::shared_ptr<base::MemorySink> Log = std::make_shared<base::MemorySink>();
  LinuxSystem Sys{Fakes.ToolsIn(Home / "units")};
  Guard G;
  update::Plan Plan;

  GuardFixture() {
    std::filesystem::create_directories(Dir);
    std::filesystem::create_directories(Home / "bin");
    std::filesystem::create_directories(Home / "lib/velpadro");
    std::filesystem::create_directories(Home / "units");
    // The programs on disk hold the new version; the plan's copies in the folder hold the old one,
    // so a rollback shows as the contents changing back.
    WriteText(Program, "new agent", 0755);  // what the installer laid down
    WriteText(Desktop, "new desktop", 0755);
    WriteText(Dir + "/previous-0", "old agent", 0755);
    WriteText(Dir + "/previous-1", "old desktop", 0755);
    WriteText(Installer, "package bytes", 0700);
    WriteText(Home / "units/velpadro-update.service", "[Unit]\n");
    // The hash is taken of the installer's exact bytes, so CheckFile passes until a test changes
    // the file.
    Plan = update::Plan{.Version = "1.3.0",
                        .From = "1.2.0",
                        .Installer = Installer,
                        .SHA256 = testkit::HexSHA256("package bytes"),
                        .Backups = {{.Path = Program, .Copy = Dir + "/previous-0"},
                                    {.Path = Desktop, .Copy = Dir + "/previous-1"}}};
    // With 1ms windows, a run that never sees the health note gives up almost at once and rolls
    // back.
    G = Guard{.Dir = Dir,
              .Sys = &Sys,
              .Log = base::Logger(std::make_shared<base::TextHandler>(
                  std::vector<std::shared_ptr<base::Sink>>{Log})),
              .Program = Program,
              .Within = 1ms,
              .Every = 1ms};
  }
  void WritePlan() {
    // Written through a folder handle, as the agent would, and without Installing unless the test
    // set it.
    ASSERT_TRUE(WriteJSON(testkit::OpenFolder(Dir), kPlanFile, ToJSON(Plan)).has_value());
  }
  // The fake dpkg reports the new version healthy, as the new agent's first
  // hello would.
  void NewVersionComesUp() {
    // Per the fixture's fake dpkg, the target and contents files make a successful install write
    // "1.3.0" into the folder's health note.
    WriteText(Home / "fake bin/dpkg-target", Dir + "/healthy");
    WriteText(Home / "fake bin/dpkg-writes", "1.3.0");
  }
  // The installer as the guard names it to dpkg, through its handle on the
  // folder (/proc/<pid>/fd/<n>/...), shown as "<folder>/...".
  std::string InstallerByHandle = "<folder>/" + InstallerName("1.3.0");
  // Example: "dpkg -i /proc/123/fd/7/x.deb" becomes "dpkg -i <folder>/x.deb", so expectations do
  // not depend on the process or descriptor number.
  static std::string ByHandle(std::string text) {
    static const std::regex kHandle("/proc/[0-9]+/fd/[0-9]+");
    return std::regex_replace(text, kHandle, "<folder>");
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out = Fakes.Calls();
    for (auto& c : out) c = ByHandle(c);
    return out;
  }
  // Sorted, so comparisons do not depend on directory order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The tray calls come only when the guard passes programs to Finished, that is, once CheckPlan
  // has passed; disabling the unit and reloading come in both cases.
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
  // These three files test what Done keeps: a leftover failure note is removed on success,
  // attempts.json matches no removed prefix and survives, and the partial download is removed.
  WriteText(f.Dir + "/failed", "1.3.0");  // from an earlier attempt
  WriteText(f.Dir + "/attempts.json", "{}");
  WriteText(f.Dir + "/Velpadro-Setup-1.2.0.deb.part", "left over");
  // An hour's window would hang the test if the note were missed, so passing proves the wait ended
  // on the note.
  f.G.Within = 1h;  // healthy at once: the wait ends on the note, not on time

  auto st = f.G.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(f.Calls(), Concat({"dpkg -i " + f.InstallerByHandle}, f.Finished(true)));
  // The plan, the installing marker, the installer and both copies are gone; only the note, the
  // attempts and the installer's log remain.
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"attempts.json", "healthy", "install.log"}));
  EXPECT_EQ(f.ByHandle(ReadText(f.Dir + "/install.log")),
            "installing " + f.InstallerByHandle + "\n");
  EXPECT_EQ(ReadText(f.Home / "fake bin/dpkg-got"), "package bytes");
  EXPECT_EQ(ReadText(f.Program), "new agent");
  EXPECT_FALSE(testkit::Exists(f.Home / "units/velpadro-update.service"));
  EXPECT_NE(f.Log->Contents().find("msg=Updated from=1.2.0 to=1.3.0"), std::string::npos);
}

TEST(GuardTest, NeverHealthyRollsBack) {
  // An install without the desktop program keeps only the agent aside.
  for (bool with_desktop : {true, false}) {
    SCOPED_TRACE(with_desktop ? "with the desktop program" : "without the desktop program");
    GuardFixture f;
    if (!with_desktop) {
      std::filesystem::remove(f.Desktop);
      std::filesystem::remove(f.Dir + "/previous-1");
      f.Plan.Backups.pop_back();
    }
    f.WritePlan();
    // The wait compares the note with the planned version exactly, so "1.2.0" never counts.
    WriteText(f.Dir + "/healthy", "1.2.0");  // the old version's note does not count
    // With dpkg -i failing, the calls show no second dpkg run: no package was kept, so the
    // rollback copies programs back between stop and start.
    f.Fakes.Fail("dpkg", "-i");              // a failing installer: health decides

    auto st = f.G.Run(base::Context::Background());
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(f.Calls(), Concat({"dpkg -i " + f.InstallerByHandle, "systemctl stop velpadro",
                                 "systemctl start velpadro"},
                                f.Finished(true)));
    EXPECT_EQ(ReadText(f.Program), "old agent");
    // The restored programs keep their executable mode.
    EXPECT_EQ(testkit::Mode(f.Program), 0755u);
    if (with_desktop) {
      EXPECT_EQ(ReadText(f.Desktop), "old desktop");
      EXPECT_EQ(testkit::Mode(f.Desktop), 0755u);
    } else {
      EXPECT_FALSE(testkit::Exists(f.Desktop));
    }
    EXPECT_EQ(ReadText(f.Dir + "/failed"), "1.3.0");
    // The failure note survives Done; everything else the plan named is cleaned away.
    EXPECT_EQ(f.Names(), (std::vector<std::string>{"failed", "install.log"}));
    const std::string log = f.Log->Contents();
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
  // A plan already marked Installing, as left by a guard stopped during the wait.
  f.Plan.Installing = true;
  f.WritePlan();
  WriteText(f.Dir + "/installing", "");
  WriteText(f.Dir + "/healthy", "1.3.0");
  // The changed installer would fail CheckFile; success shows the resumed run neither checks nor
  // runs it.
  WriteText(f.Installer, "changed since, but no longer checked");

  auto st = f.G.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(f.Fakes.Calls(), f.Finished(true));  // no installer run
  // The installing marker, the plan, the installer and the copies are removed; the health note
  // stays.
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"healthy"}));
}

TEST(GuardTest, RefusesBeforeInstallingAndCleansUp) {
  struct Case {
    const char* Name;
    std::function<void(GuardFixture&)> Prepare;
    const char* Want;  // start of the error
    // Tray is true only where CheckPlan passed before the refusal, since only then does Done pass
    // the plan's programs to Finished.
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
         // The link carries the right bytes, so only the refusal to open a link explains the "open
         // " error.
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
         // Any path outside the agent and its desktop program is refused before anything runs as
         // root.
         f.Plan.Backups[0].Path = "/etc/shadow";
         f.WritePlan();
       },
       "unusable update plan: the update plan would replace a program other than the agent", false},
      {"desktop program beside the agent",
       [](GuardFixture& f) {
         // The desktop program is accepted only at its own place, not beside the agent under the
         // same name.
         f.Plan.Backups[1].Path = f.Home / "bin/velpadro-desktop";
         f.WritePlan();
       },
       "unusable update plan: the update plan would replace a program other than the agent", false},
      {"desktop program put back from the agent's copy",
       [](GuardFixture& f) {
         // Two programs sharing one copy is refused with the same message as a copy outside the
         // folder.
         f.Plan.Backups[1].Copy = f.Dir + "/previous-0";
         f.WritePlan();
       },
       "unusable update plan: the update plan names a copy outside the update folder", false},
      {"agent kept aside twice",
       [](GuardFixture& f) {
         f.Plan.Backups[1] = f.Plan.Backups[0];
         f.WritePlan();
       },
       "unusable update plan: the update plan keeps a program aside twice", false},
      {"only the desktop program kept aside",
       [](GuardFixture& f) {
         f.Plan.Backups.erase(f.Plan.Backups.begin());
         f.WritePlan();
       },
       "unusable update plan: the update plan does not keep the agent aside", false},
      {"copy outside the folder",
       [](GuardFixture& f) {
         f.Plan.Backups[0].Copy = f.Home / "elsewhere";
         f.WritePlan();
       },
       "unusable update plan: the update plan names a copy outside the update folder", false},
      {"copy climbing out",
       [](GuardFixture& f) {
         // The path still begins with the folder's path, but the ".." step leaves it, and it is
         // refused.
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
         // A version with path steps is refused, since the installer's name is built from the
         // version.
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
  // Each case gets a fresh fixture; in every case Done still removes the plan and the copies,
  // while the programs on disk stay new.
  for (const auto& c : cases) {
    GuardFixture f;
    c.Prepare(f);
    auto st = f.G.Run(base::Context::Background());
    ASSERT_FALSE(st.has_value()) << c.Name;
    EXPECT_TRUE(st.error().Message().starts_with(c.Want)) << c.Name << ": " << st.error().Message();
    EXPECT_EQ(f.Fakes.Calls(), f.Finished(c.Tray)) << c.Name;  // nothing installed
    EXPECT_EQ(ReadText(f.Program), "new agent") << c.Name;     // nothing copied
    EXPECT_EQ(ReadText(f.Desktop), "new desktop") << c.Name;
    EXPECT_FALSE(testkit::Exists(f.Dir + "/plan.json")) << c.Name;
    EXPECT_FALSE(testkit::Exists(f.Dir + "/previous-0")) << c.Name;
  }
}

TEST(GuardTest, NoPlanOnlyRemovesTheUnit) {
  GuardFixture f;
  auto st = f.G.Run(base::Context::Background());
  ASSERT_TRUE(st.has_value());
  // No plan means Done is never called: the copies stay, and Finished gets no programs, so no tray
  // starts.
  EXPECT_EQ(f.Fakes.Calls(), f.Finished(false));
  EXPECT_TRUE(testkit::Exists(f.Dir + "/previous-0"));  // nothing else touched
}

TEST(GuardTest, RollbackCollectsEveryFailureOnItsOwnLine) {
  GuardFixture f;
  // Rollback is called directly with no plan file, so only its own steps are recorded.
  std::filesystem::remove(f.Dir + "/previous-0");  // both copies missing
  std::filesystem::remove(f.Dir + "/previous-1");
  f.Fakes.Fail("systemctl", "start");
  auto st = f.G.Rollback(testkit::OpenFolder(f.Dir), f.Plan);
  ASSERT_FALSE(st.has_value());
  auto want = [&](const std::string& program, const char* copy) {
    // Each missing copy fails at open with the system's text for ENOENT.
    return "cannot put " + program + " back: open " + f.Dir + copy + ": No such file or directory";
  };
  std::vector<std::string> lines;
  std::istringstream in(st.error().Message());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three lines: the two copies in plan order, then the failed service start, which is still tried
  // after the copies failed.
  ASSERT_EQ(lines.size(), 3u) << st.error().Message();
  EXPECT_EQ(lines[0], want(f.Program, "/previous-0"));
  EXPECT_EQ(lines[1], want(f.Desktop, "/previous-1"));
  EXPECT_EQ(lines[2], "systemctl: exit status 1 systemctl refused start");
  // The failure note is written before anything else and survives the later failures.
  EXPECT_EQ(ReadText(f.Dir + "/failed"), "1.3.0");
  EXPECT_EQ(f.Fakes.Calls(),
            (std::vector<std::string>{"systemctl stop velpadro", "systemctl start velpadro"}));
}

TEST(GuardTest, RollbackDoesNotFollowAPlantedCopyLink) {
  GuardFixture f;
  WriteText(f.Home / "secret", "not an agent");
  std::filesystem::remove(f.Dir + "/previous-0");
  std::filesystem::create_symlink(f.Home / "secret", f.Dir + "/previous-0");
  // The copy is opened without following the link, so the secret's contents never reach the
  // agent's path.
  auto st = f.G.Rollback(testkit::OpenFolder(f.Dir), f.Plan);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("back: open "), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadText(f.Program), "new agent");
}

// A FIFO in place of a file the guard reads: the read is refused at once
// (nothing opens it for writing, so a blocking open would wait forever, and
// the guard's unit has no start limit).
TEST(GuardTest, AFifoInPlaceOfAFileIsRefusedWithoutBlocking) {
  // Which plan is written decides how far Run gets before reaching the FIFO.
  enum PlanLeft { kNone, kToInstall, kInstalling };
  struct Case {
    const char* Name;     // the file made a FIFO
    PlanLeft Plan;        // the plan written first
    const char* Want;     // the error after the folder's path; "" for success,
                          // null for the rollback's error
    const char* Program;  // what the agent's program holds afterwards
  };
  // The cases cover the plan read, the installer check, the health reads, which keep failing until
  // the wait times out and rolls back, and the rollback's copy.
  const Case cases[] = {
      {"plan.json", kNone, "/plan.json is not a regular file", "new agent"},
      {"Velpadro-Setup-1.3.0.deb", kToInstall, "/Velpadro-Setup-1.3.0.deb is not a regular file",
       "new agent"},
      {"healthy", kInstalling, "", "old agent"},  // never healthy: rolled back
      {"previous-0", kToInstall, nullptr, "new agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    GuardFixture f;
    // Installing is set only for the health case, so that run goes straight to the wait without
    // running the installer.
    f.Plan.Installing = c.Plan == kInstalling;
    if (c.Plan != kNone) f.WritePlan();
    const std::string fifo = f.Dir + "/" + c.Name;
    // mkfifo fails on an existing name, so the fixture's file is removed first.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto st = testkit::UnlessBlockedOn(fifo, [&] { return f.G.Run(base::Context::Background()); });
    if (c.Want == nullptr) {
      ASSERT_FALSE(st.has_value());
      // Only the copy error appears: the service start succeeded, so Joined has a single line.
      EXPECT_EQ(st.error().Message(),
                "cannot put " + f.Program + " back: " + fifo + " is not a regular file");
    } else if (*c.Want == '\0') {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), f.Dir + c.Want);
    }
    EXPECT_EQ(ReadText(f.Program), c.Program);
  }
}

// The update folder swapped for a link to another folder while the guard
// works (the settings folder may be one others can write): the guard keeps
// working in the folder it opened. dpkg gets the installer that was
// checked, and nothing is written into, or removed from, the other folder.
TEST(GuardTest, AFolderSwappedDuringTheRunIsNeverWrittenThrough) {
  GuardFixture f;
  f.WritePlan();
  const std::string other = f.Home / "other", kept = f.Dir + ".kept";
  std::filesystem::create_directories(other);
  WriteText(other + "/" + InstallerName("1.3.0"), "other bytes");
  WriteText(other + "/previous-0", "other agent", 0755);
  WriteText(f.Home / "fake bin/dpkg-before",
            "mv '" + f.Dir + "' '" + kept + "' && ln -s '" + other + "' '" + f.Dir + "'\n");

  auto st = f.G.Run(base::Context::Background());  // never healthy: rolled back
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // dpkg got the checked bytes, not the other folder's installer, because the installer was named
  // through the folder handle.
  EXPECT_EQ(ReadText(f.Home / "fake bin/dpkg-got"), "package bytes");
  // The copy came from the moved folder's "previous-0", not from the other folder's "other agent".
  EXPECT_EQ(ReadText(f.Program), "old agent");
  std::vector<std::string> in_other;
  for (const auto& e : std::filesystem::directory_iterator(other))
    in_other.push_back(e.path().filename().string());
  std::sort(in_other.begin(), in_other.end());
  // The other folder holds exactly its two files: nothing was written into it or removed from it.
  EXPECT_EQ(in_other, (std::vector<std::string>{InstallerName("1.3.0"), "previous-0"}));
  // The failure note, the log and the cleanup all landed in the folder the guard first opened.
  EXPECT_EQ(ReadText(kept + "/failed"), "1.3.0");
  EXPECT_TRUE(testkit::Exists(kept + "/install.log"));
  EXPECT_FALSE(testkit::Exists(kept + "/plan.json"));
}

TEST(FolderTest, RefusesALinkAndAFolderOthersCanWrite) {
  TempDir home;
  const std::string real = home / "real", link = home / "link", open_to_all = home / "open";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(open_to_all);
  ::chmod(open_to_all.c_str(), 0777);
  std::filesystem::create_symlink(real, link);
  WriteText(home / "file", "");
  struct Case {
    std::string Path;
    std::string Want;  // Open's error; "" for success
  };
  // The error names the path itself; a folder others can write is refused even though it is a real
  // folder.
  const Case cases[] = {
      {real, ""},
      {link, link + " is not a folder"},
      {home / "file", home / "file is not a folder"},
      {open_to_all, open_to_all + " can be changed by other users"},
  };
  for (const auto& c : cases) {
    auto opened = Folder::Open(c.Path);
    EXPECT_EQ(opened ? "" : opened.error().Message(), c.Want) << c.Path;
  }
  // Prepare gives this user's folder mode 0700 and refuses the link.
  ASSERT_TRUE(Folder::Prepare(open_to_all).has_value());
  EXPECT_EQ(testkit::Mode(open_to_all), 0700u);
  // Prepare does not create anything through the link or change its target's mode; it fails with
  // Open's error.
  auto prepared = Folder::Prepare(link);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().Message(), link + " is not a folder");
  EXPECT_FALSE(Folder::Prepare(home / "file").has_value());
}

}  // namespace
}  // namespace update
