// The update's Windows steps, run under the real process layer against
// stand-ins for schtasks.exe, net.exe, taskkill.exe and the installer that
// record how they were called; and the shared guard (plan checks, backups,
// rollback, clean-up) on a Windows folder with Windows names.
#include <gtest/gtest.h>
#include <windows.h>
#undef StartService  // System's method, not the service control call

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "update/files.h"
#include "update/guard.h"
#include "update/system_windows.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which is how
// a missing calls log reads as no calls.
std::string Slurp(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, std::string_view text) {
  std::ofstream(fs::u8path(path), std::ios::binary | std::ios::trunc) << text;
}

// The stand-in program built beside this test.
std::string FakeProgram() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path() / "update_fake_program.exe").string();
}

// A folder (its path holds spaces) with the stand-ins under the names of
// the system programs, and what they were called with.
struct Rig {
  // Root sits under this scratch folder and has a space in its name, so every command line built
  // from these paths must quote them.
  base::ScopedTempDir Tmp;
  std::string Root = base::JoinPath(Tmp.Path(), "Velpadro home");
  std::string System32 = Root + "\\System32";
  std::string Settings = Root + "\\agent.json";
  // The update folder is derived from the settings path by UpdateDir, the same way the code under
  // test finds it.
  std::string Updates = UpdateDir(Settings);
  std::string ProgramDir = Root + "\\Program Files\\Velpadro";
  std::string Agent = ProgramDir + "\\velpadro-agent.exe";
  std::string Sumatra = ProgramDir + "\\SumatraPDF.exe";
  Calls Started;  // what was started in the user's session

  Rig() {
    fs::create_directories(fs::u8path(System32));
    fs::create_directories(fs::u8path(ProgramDir));
    fs::create_directories(fs::u8path(Updates));
    for (const char* name : {"schtasks.exe", "net.exe", "taskkill.exe"}) {
      // copy_file fails if the target exists; each Rig gets a fresh scratch folder, so none is
      // there yet.
      fs::copy_file(FakeProgram(), fs::u8path(System32 + "\\" + name));
    }
  }
  // Makes the stand-in `name` of `dir` exit with `code`, printing `said`.
  static void Fail(const std::string& dir, const std::string& name, int code,
                   const std::string& said) {
    Put(dir + "\\" + name + ".exit", std::to_string(code) + " " + said);
  }
  // One line per call, split at tabs; field 0 is the program's file name, the rest its arguments
  // as received, so an argument holding spaces or quotes stays one field.
  static Calls CallsIn(const std::string& dir) {
    Calls out;
    std::istringstream lines(Slurp(dir + "\\calls.txt"));
    std::string line;
    while (std::getline(lines, line)) {
      Calls::value_type call;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) call.push_back(field);
      out.push_back(call);
    }
    return out;
  }
  Calls SystemCalls() const { return CallsIn(System32); }
  // The session starter records the program and its arguments in Started and always succeeds, so
  // no real session is touched; it captures this, so the rig must outlive the returned
  // WindowsSystem.
  WindowsSystem System() {
    return WindowsSystem(System32, [this](const std::string& p, const std::vector<std::string>& a) {
      Calls::value_type call{p};
      call.insert(call.end(), a.begin(), a.end());
      Started.push_back(call);
      return base::Ok();
    });
  }
};

TEST(WindowsStarterTest, CopiesItselfAndCreatesThenRunsTheTask) {
  Rig rig;
  Put(rig.Agent, "the running agent");
  auto start = Starter(
      rig.Settings, [&] { return base::Result<std::string>(rig.Agent); }, rig.System32);
  // The starter is handed the update folder, which it uses for the updater's copy.
  auto st = start(rig.Updates);
  ASSERT_TRUE(st) << st.error().Message();
  // The expected paths are composed with "/" and passed through NativePath, matching the
  // backslashed form the starter writes and hands to schtasks.
  const std::string updater = NativePath(rig.Updates + "/velpadro-updater.exe");
  EXPECT_EQ(Slurp(updater), "the running agent");
  // The paths with spaces reach schtasks as one argument, quoted inside.
  const std::string command =
      "\"" + updater + "\" guard -config \"" + NativePath(rig.Settings) + "\"";
  EXPECT_EQ(rig.SystemCalls(),
            (Calls{{"schtasks.exe", "/Create", "/F", "/TN", "VelpadroUpdate", "/SC", "ONSTART",
                    "/RU", "SYSTEM", "/RL", "HIGHEST", "/TR", command},
                   {"schtasks.exe", "/Run", "/TN", "VelpadroUpdate"}}));
}

TEST(WindowsStarterTest, ATaskThatCannotBeCreatedIsNotRun) {
  Rig rig;
  Put(rig.Agent, "the running agent");
  // The exit note is per program name, so every schtasks call would fail, including a /Run.
  Rig::Fail(rig.System32, "schtasks.exe", 1, "ERROR: Access is denied.");
  auto start = Starter(
      rig.Settings, [&] { return base::Result<std::string>(rig.Agent); }, rig.System32);
  auto st = start(rig.Updates);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("schtasks.exe: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("ERROR: Access is denied."), std::string::npos)
      << st.error().Message();
  // Only the /Create call was logged, so no /Run followed the failed create.
  ASSERT_EQ(rig.SystemCalls().size(), 1u);
}

TEST(WindowsSystemTest, StopEndsTheImageWhateverNetSaidAndReportsNet) {
  struct Case {
    int net_exit;
    bool ok;
  };
  // A fresh rig per case, so each case's calls log starts empty.
  for (const Case c : {Case{0, true}, Case{2, false}}) {
    Rig rig;
    if (c.net_exit != 0)
      Rig::Fail(rig.System32, "net.exe", c.net_exit, "The service is not started.");
    // taskkill finding nothing to end changes nothing.
    Rig::Fail(rig.System32, "taskkill.exe", 128, "ERROR: not found.");
    auto st = rig.System().StopService();
    EXPECT_EQ(bool(st), c.ok) << c.net_exit;
    if (!st) {
      EXPECT_TRUE(st.error().Message().starts_with("net.exe: ")) << st.error().Message();
      EXPECT_NE(st.error().Message().find("The service is not started."), std::string::npos);
    }
    // The taskkill call is logged whether or not net stop failed.
    EXPECT_EQ(rig.SystemCalls(), (Calls{{"net.exe", "stop", "Velpadro"},
                                        {"taskkill.exe", "/f", "/im", "velpadro-agent.exe"}}));
  }
}

TEST(WindowsSystemTest, StartIsNetStart) {
  Rig rig;
  ASSERT_TRUE(rig.System().StartService());
  EXPECT_EQ(rig.SystemCalls(), (Calls{{"net.exe", "start", "Velpadro"}}));
}

TEST(WindowsSystemTest, FinishedStartsOnlyTheAgentsTrayThenDeletesTheTask) {
  Rig rig;
  // An upper-case name still matches velpadro-agent.exe, while SumatraPDF in the same folder is
  // not started.
  const std::string upper = rig.ProgramDir + "\\VELPADRO-AGENT.EXE";
  rig.System().Finished({upper, rig.Sumatra});
  EXPECT_EQ(rig.Started, (Calls{{upper, "tray"}}));
  EXPECT_EQ(rig.SystemCalls(), (Calls{{"schtasks.exe", "/Delete", "/F", "/TN", "VelpadroUpdate"}}));
}

TEST(WindowsSystemTest, InstallerRunsSilentlyWithItsLogInTheFolder) {
  // A fresh rig per exit code; 3 checks that a non-zero installer exit becomes an error.
  for (int exit_code : {0, 3}) {
    Rig rig;
    auto dir = Folder::Open(rig.Updates);
    ASSERT_TRUE(dir) << dir.error().Message();
    fs::copy_file(FakeProgram(), fs::u8path(rig.Updates + "\\Velpadro-Setup-1.3.0.exe"));
    if (exit_code != 0) Rig::Fail(rig.Updates, "Velpadro-Setup-1.3.0.exe", exit_code, "no");
    auto st =
        rig.System().RunInstaller(base::Context::Background(), *dir, "Velpadro-Setup-1.3.0.exe");
    EXPECT_EQ(bool(st), exit_code == 0);
    EXPECT_EQ(Rig::CallsIn(rig.Updates),
              (Calls{{"Velpadro-Setup-1.3.0.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                      "/LOG=" + NativePath(rig.Updates + "/install.log")}}));
  }
}

TEST(WindowsNamesTest, InstallerProgramsAndPlatform) {
  EXPECT_EQ(PlatformName(), "windows");
  EXPECT_EQ(InstallerName("1.3.0-rc.2"), "Velpadro-Setup-1.3.0-rc.2.exe");
  EXPECT_EQ(ReplaceablePrograms("C:\\Program Files\\Velpadro\\velpadro-agent.exe"),
            (std::vector<std::string>{"C:\\Program Files\\Velpadro\\velpadro-agent.exe",
                                      "C:\\Program Files\\Velpadro\\SumatraPDF.exe"}));
  EXPECT_TRUE(AgentProgram().ends_with("\\Velpadro\\velpadro-agent.exe")) << AgentProgram();
}

// The update folder gets the settings folder's protected list (SYSTEM and
// Administrators, inherited), whether it is made now or was there before.
TEST(WindowsFolderTest, PreparedFolderGetsTheProtectedList) {
  Rig rig;
  const std::string made = rig.Root + "\\fresh\\updates";
  std::vector<std::pair<std::string, std::string>> seen;
  // Records each path and access list instead of applying it.
  base::SetAccessListHookForTesting(
      [&](const std::string& path, const std::string& sddl) { seen.emplace_back(path, sddl); });
  auto fresh = Folder::Prepare(made);
  auto existing = Folder::Prepare(rig.Updates);
  // The hook is cleared before the assertions, so a failed ASSERT returning early does not leave
  // it in place for later tests.
  base::SetAccessListHookForTesting({});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_TRUE(existing) << existing.error().Message();
  // Each folder must have been given at least one list, and every list recorded for it must start
  // with the protected prefix.
  for (const std::string& path : {made, rig.Updates}) {
    bool found = false;
    for (const auto& [p, sddl] : seen) {
      if (p != path) continue;
      found = true;
      EXPECT_TRUE(sddl.starts_with("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")) << path << " " << sddl;
    }
    EXPECT_TRUE(found) << path;
  }
}

// The guard on Windows: a plan the agent left (the agent and SumatraPDF kept
// aside), the installer a stand-in that leaves new programs, and a health
// note that comes or not.
struct GuardRig : Rig {
  std::shared_ptr<base::MemorySink> Log = std::make_shared<base::MemorySink>();
  // Built after the Rig base, so the recorder it captures refers to this rig's Started.
  WindowsSystem Sys = System();

  // Lays down the old programs, backs them up as previous-0 and previous-1, writes the plan naming
  // the installer and its digest, then overwrites both programs with new contents, so a rollback
  // shows in what the files hold.
  Plan Leave(bool installing) {
    Put(Agent, "agent 1.2.0");
    Put(Sumatra, "sumatra 3.5");
    Plan p{.Version = "1.3.0", .From = "1.2.0", .Installing = installing};
    auto dir = Folder::Open(Updates);
    EXPECT_TRUE(dir);
    const std::string installer = InstallerName("1.3.0");
    fs::copy_file(FakeProgram(), fs::u8path(dir->PathOf(installer)));
    p.Installer = dir->PathOf(installer);
    // The plan's digest is taken from this very copy.
    p.SHA256 = *dir->Digest(installer);
    for (auto [i, program] : {std::pair{0, Agent}, std::pair{1, Sumatra}}) {
      const std::string copy = "previous-" + std::to_string(i);
      EXPECT_TRUE(dir->CopyIn(program, copy));
      p.Backups.push_back({.Path = program, .Copy = dir->PathOf(copy)});
    }
    EXPECT_TRUE(WriteJSON(*dir, kPlanFile, ToJSON(p)));
    // What the installer would have put in place.
    Put(Agent, "agent 1.3.0");
    Put(Sumatra, "sumatra 3.6");
    return p;
  }
  // Waiting and polling every 1 ms, so a run without a healthy note ends at once.
  Guard Make() {
    return Guard{.Dir = Updates,
                 .Sys = &Sys,
                 .Log = base::Logger(std::make_shared<base::TextHandler>(
                     std::vector<std::shared_ptr<base::Sink>>{Log})),
                 .Program = Agent,
                 .Within = std::chrono::milliseconds(1),
                 .Every = std::chrono::milliseconds(1)};
  }
  // Sorted so the comparison ignores listing order.
  std::vector<std::string> LeftInFolder() {
    auto names = base::ListDir(Updates);
    std::sort(names->begin(), names->end());
    return *names;
  }
};

TEST(WindowsGuardTest, NeverHealthyPutsBothProgramsBackAndStartsTheService) {
  GuardRig rig;
  // Installing is false, so the guard runs the installer itself, as the check of the first logged
  // call shows.
  rig.Leave(false);
  auto st = rig.Make().Run(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Rig::CallsIn(rig.Updates).at(0).at(0), "Velpadro-Setup-1.3.0.exe");
  EXPECT_EQ(Slurp(rig.Agent), "agent 1.2.0");
  EXPECT_EQ(Slurp(rig.Sumatra), "sumatra 3.5");
  // The failed note holds the plan's version.
  EXPECT_EQ(Slurp(rig.Updates + "\\failed"), "1.3.0");
  // Stop, kill, start and task removal come in exactly this order.
  EXPECT_EQ(rig.SystemCalls(), (Calls{{"net.exe", "stop", "Velpadro"},
                                      {"taskkill.exe", "/f", "/im", "velpadro-agent.exe"},
                                      {"net.exe", "start", "Velpadro"},
                                      {"schtasks.exe", "/Delete", "/F", "/TN", "VelpadroUpdate"}}));
  EXPECT_EQ(rig.Started, (Calls{{rig.Agent, "tray"}}));
  // The installer and the copies are gone; the notes stay.
  EXPECT_EQ(rig.LeftInFolder(), (std::vector<std::string>{"calls.txt", "failed"}));
}

TEST(WindowsGuardTest, HealthyAfterARestartKeepsTheNewPrograms) {
  GuardRig rig;
  // Installing is true and a healthy note for 1.3.0 is present.
  rig.Leave(true);
  Put(rig.Updates + "\\healthy", "1.3.0");
  auto st = rig.Make().Run(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Slurp(rig.Agent), "agent 1.3.0");
  EXPECT_EQ(Slurp(rig.Sumatra), "sumatra 3.6");
  // No installer run again, no service touched: only the clean-up.
  EXPECT_EQ(rig.SystemCalls(), (Calls{{"schtasks.exe", "/Delete", "/F", "/TN", "VelpadroUpdate"}}));
  EXPECT_EQ(rig.LeftInFolder(), (std::vector<std::string>{"healthy"}));
}

TEST(WindowsGuardTest, APlanNamingAnotherProgramIsRefusedBeforeAnythingRuns) {
  GuardRig rig;
  Plan p = rig.Leave(false);
  // A backup pointing outside the agent's folder makes the plan unusable.
  p.Backups[1].Path = rig.Root + "\\elsewhere\\SumatraPDF.exe";
  auto dir = Folder::Open(rig.Updates);
  ASSERT_TRUE(WriteJSON(*dir, kPlanFile, ToJSON(p)));
  auto st = rig.Make().Run(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unusable update plan: ")) << st.error().Message();
  EXPECT_EQ(Slurp(rig.Agent), "agent 1.3.0");  // nothing copied back
  // The task is still removed even though the plan was refused.
  EXPECT_EQ(rig.SystemCalls(), (Calls{{"schtasks.exe", "/Delete", "/F", "/TN", "VelpadroUpdate"}}));
  EXPECT_TRUE(rig.Started.empty());
}

TEST(WindowsGuardTest, ABackupThatCannotGoBackIsCollectedAndTheRestStillHappens) {
  GuardRig rig;
  rig.Leave(false);
  // SumatraPDF held open without sharing cannot be replaced.
  HANDLE held = CreateFileW(fs::u8path(rig.Sumatra).c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto st = rig.Make().Run(base::Context::Background());
  // Closed before the assertions, so a failing ASSERT does not leave the file locked.
  CloseHandle(held);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("cannot put " + rig.Sumatra + " back: "))
      << st.error().Message();
  // The agent's backup still goes back even though SumatraPDF's failed.
  EXPECT_EQ(Slurp(rig.Agent), "agent 1.2.0");
  // Index 2 follows net stop and taskkill: the service is started despite the failed restore.
  EXPECT_EQ(rig.SystemCalls().at(2), (std::vector<std::string>{"net.exe", "start", "Velpadro"}));
}

}  // namespace
}  // namespace update
