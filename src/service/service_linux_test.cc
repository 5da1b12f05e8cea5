/*
 * Tests the Linux service code: the unit text and its quoting, install and uninstall against a
 * shell script that plays systemctl, the root hint, and RunAsService's notifications and exit
 * codes in forked children. FakeSystemd points the code at a temporary unit folder and at that
 * script through environment variables. The script logs each call and keeps the running state as a
 * file, so tests compare the exact sequence of systemctl calls. The RunAsService tests bind their
 * own datagram socket and fork a child with NOTIFY_SOCKET set to it. They read READY=1 and
 * STOPPING=1 before checking the exit status, and tests needing systemd-analyze skip when it is
 * missing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "service/control.h"
#include "service/run.h"
#include "service/unitcheck_test.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Creates a unique folder under the system temporary folder and removes it with all its contents
// on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vp-service-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why tmpl must be a modifiable string.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Whole file as text; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UnitText, QuotesOnlyWhatSystemdWouldSplitOrExpand) {
  struct Case {
    std::string Exe;
    std::vector<std::string> Args;
    std::string Want;
  };
  // One rule per case: plain words stay bare, spaces force quotes, quote and backslash are escaped
  // inside quotes, % and $ are doubled without quotes, and an empty word, a semicolon and a tab
  // force quotes, the tab written as \t.
  const Case cases[] = {
      {"/usr/bin/velpadro-agent",
       {"-config", "/var/lib/velpadro/agent.json"},
       "/usr/bin/velpadro-agent -config /var/lib/velpadro/agent.json"},
      {"/opt/My Apps/velpadro-agent",
       {"-config", "/srv/shop settings/agent.json"},
       R"("/opt/My Apps/velpadro-agent" -config "/srv/shop settings/agent.json")"},
      {"/usr/bin/velpadro-agent",
       {"-config", R"(/a"b\c)"},
       R"(/usr/bin/velpadro-agent -config "/a\"b\\c")"},
      {"/usr/bin/velpadro-agent",
       {"-config", "/srv/100%/$HOME/agent.json"},
       "/usr/bin/velpadro-agent -config /srv/100%%/$$HOME/agent.json"},
      {"/usr/bin/velpadro-agent",
       {"", "a;b", "tab\there"},
       R"(/usr/bin/velpadro-agent "" "a;b" "tab\there")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLine(c.Exe, c.Args), c.Want) << c.Exe;
    // The same text must appear as a whole ExecStart line of the unit.
    EXPECT_THAT(UnitText(c.Exe, c.Args), HasSubstr("\nExecStart=" + c.Want + "\n"));
  }
}

TEST(UnitText, CarriesTheServiceSettings) {
  std::string unit =
      UnitText("/usr/bin/velpadro-agent", {"-config", "/var/lib/velpadro/agent.json"});
  // Each setting is matched as a full line, so a longer key or value sharing the prefix does not
  // pass.
  for (const char* line :
       {"Type=notify", "Restart=on-failure", "RestartSec=5", "TimeoutStopSec=20",
        "After=network-online.target cups.service", "WantedBy=multi-user.target",
        "Description=Prints your Shopify orders automatically with Velpadro. Stopping it stops "
        "printing; orders wait in Velpadro until it is back."}) {
    EXPECT_THAT(unit, HasSubstr(std::string("\n") + line + "\n"));
  }
}

// systemd's own parser reads the unit back: the executable path as one
// word, every key known. The helper itself tells a bad unit from a good one.
TEST(UnitText, SystemdReadsTheUnit) {
  TempDir dir;
  // Spaces in both the folder and the file name check that systemd reads the quoted executable as
  // one word.
  const std::string exe = dir.Path() + "/with space/velpadro agent";
  fs::create_directories(dir.Path() + "/with space");
  // The program must exist and be executable, or verification reports it missing.
  ASSERT_TRUE(base::WriteFileAtomic(exe, "#!/bin/sh\nexit 0\n", 0755));
  struct Case {
    const char* Name;
    std::string Text;
    bool Clean;
  };
  // The bad key and the missing program must be flagged, which shows the checker can fail as well
  // as pass.
  const Case cases[] = {
      {"as written", UnitText(exe, {"-config", dir.Path() + "/a b.json"}), true},
      {"unknown key", UnitText(exe, {"-config", "/a.json"}) + "[Service]\nRestartSecs=5\n", false},
      {"missing program", UnitText(dir.Path() + "/nothing here", {}), false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same unit file.
    const std::string unit_path = dir.Path() + "/velpadro.service";
    ASSERT_TRUE(base::WriteFileAtomic(unit_path, c.Text, 0644));
    auto verified = unitcheck::SystemdVerify(unit_path);
    // Skips instead of failing on machines without systemd-analyze.
    if (!verified) GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked";
    EXPECT_EQ(verified->Clean("velpadro.service"), c.Clean) << c.Name << ": " << verified->Output;
  }
}

// A stand-in for systemctl: records each call, keeps the service's running
// state in a file, and refuses everything when told to.
class FakeSystemd : public ::testing::Test {
 protected:
  // The code reads these variables on every call, so setting them here and clearing them in
  // TearDown redirects each test on its own.
  void SetUp() override {
    units_ = dir_.Path() + "/units";
    state_ = dir_.Path() + "/state";
    fs::create_directories(units_);
    fs::create_directories(state_);
    std::string script = dir_.Path() + "/systemctl";
    // The script appends its arguments to calls and fails every command with Access denied while a
    // deny file exists. The active file is the running state: is-active exits 3 without it, start
    // and enable --now create it, and disable removes it.
    ASSERT_TRUE(base::WriteFileAtomic(script, R"(#!/bin/sh
d="$FAKE_SYSTEMCTL_STATE"
echo "$*" >> "$d/calls"
if [ -e "$d/deny" ]; then echo "Failed to $1 unit: Access denied" >&2; exit 1; fi
case "$1" in
  is-active) [ -e "$d/active" ] && exit 0; exit 3 ;;
  start) touch "$d/active" ;;
  enable) [ "$2" = "--now" ] && touch "$d/active" ;;
  disable) rm -f "$d/active" ;;
esac
exit 0
)",
                                      0755));
    setenv("VELPADRO_SYSTEMCTL", script.c_str(), 1);
    setenv("VELPADRO_SYSTEMD_DIR", units_.c_str(), 1);
    setenv("FAKE_SYSTEMCTL_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELPADRO_SYSTEMCTL");
    unsetenv("VELPADRO_SYSTEMD_DIR");
    unsetenv("FAKE_SYSTEMCTL_STATE");
  }
  // Deletes the log after reading, so each check sees only the calls of the step just run.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    std::ifstream in(state_ + "/calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    fs::remove(state_ + "/calls");
    return calls;
  }
  bool Active() const { return fs::exists(state_ + "/active"); }

  TempDir dir_;
  std::string units_, state_;
};

TEST_F(FakeSystemd, InstallWritesTheUnitAndStartsTheService) {
  ASSERT_TRUE(Install("/usr/bin/velpadro-agent", {"-config", "/var/lib/velpadro/agent.json"}));
  EXPECT_EQ(UnitPath(), units_ + "/velpadro.service");
  EXPECT_EQ(ReadAll(UnitPath()),
            UnitText("/usr/bin/velpadro-agent", {"-config", "/var/lib/velpadro/agent.json"}));
  // Mode 0644 as Install passes it, compared on the permission bits only.
  EXPECT_EQ(fs::status(UnitPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // A first install does one reload and then enable --now, with no separate start.
  EXPECT_THAT(TakeCalls(), ElementsAre("daemon-reload", "enable --now velpadro"));
  EXPECT_TRUE(Active());
}

TEST_F(FakeSystemd, InstallAgainRewritesAndStartsOnlyWhenStopped) {
  ASSERT_TRUE(Install("/usr/bin/velpadro-agent", {"-config", "/old/agent.json"}));
  // Drops the first install's calls.
  TakeCalls();

  // Running: the unit is rewritten, the service left alone.
  ASSERT_TRUE(Install("/usr/bin/velpadro-agent", {"-config", "/new path/agent.json"}));
  EXPECT_THAT(ReadAll(UnitPath()),
              HasSubstr("ExecStart=/usr/bin/velpadro-agent -config \"/new path/agent.json\"\n"));
  // A running service is only queried, not restarted.
  EXPECT_THAT(TakeCalls(),
              ElementsAre("daemon-reload", "enable velpadro", "is-active --quiet velpadro"));

  // Stopped: started again.
  fs::remove(state_ + "/active");
  // With the active file gone is-active fails, so Install starts the service.
  ASSERT_TRUE(Install("/usr/bin/velpadro-agent", {"-config", "/new path/agent.json"}));
  EXPECT_THAT(TakeCalls(), ElementsAre("daemon-reload", "enable velpadro",
                                       "is-active --quiet velpadro", "start velpadro"));
  EXPECT_TRUE(Active());
}

// The unit exactly as install leaves it in the unit folder, read by systemd.
TEST_F(FakeSystemd, InstalledUnitIsOneSystemdAccepts) {
  const std::string exe = dir_.Path() + "/opt dir/velpadro-agent";
  fs::create_directories(dir_.Path() + "/opt dir");
  ASSERT_TRUE(base::WriteFileAtomic(exe, "#!/bin/sh\nexit 0\n", 0755));
  // A % in the argument and a space in the path exercise the escaping through a real install.
  ASSERT_TRUE(Install(exe, {"-config", dir_.Path() + "/100% shop/agent.json"}));
  auto verified = unitcheck::SystemdVerify(UnitPath());
  if (!verified) GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked";
  EXPECT_TRUE(verified->Clean("velpadro.service")) << verified->Output;
}

TEST_F(FakeSystemd, UninstallStopsAndRemoves) {
  // Before any install the unit file is missing, so Uninstall fails without calling systemctl.
  auto missing = Uninstall();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the Velpadro service is not installed");
  EXPECT_TRUE(TakeCalls().empty());

  ASSERT_TRUE(Install("/usr/bin/velpadro-agent", {"-config", "/a.json"}));
  TakeCalls();
  ASSERT_TRUE(Uninstall());
  EXPECT_FALSE(fs::exists(UnitPath()));
  EXPECT_FALSE(Active());
  // disable --now both stops and disables, so no separate stop call is expected.
  EXPECT_THAT(TakeCalls(), ElementsAre("disable --now velpadro", "daemon-reload"));
}

TEST_F(FakeSystemd, RefusalsCarryTheRootHint) {
  ASSERT_TRUE(Install("/usr/bin/velpadro-agent", {"-config", "/a.json"}));
  // From here every script call fails with Access denied, which Systemctl's text check turns into
  // EACCES and so into the root hint.
  std::ofstream(state_ + "/deny").put('x');

  // The rewrite succeeds, then the reinstall fails at daemon-reload, the first systemctl call.
  auto install = Install("/usr/bin/velpadro-agent", {"-config", "/a.json"});
  ASSERT_FALSE(install);
  EXPECT_THAT(install.error().Message(), HasSubstr("Access denied"));
  EXPECT_THAT(install.error().Message(), EndsWith(": run this as root (sudo)"));

  // Uninstall stops at the refused disable, before removing the file.
  auto uninstall = Uninstall();
  ASSERT_FALSE(uninstall);
  EXPECT_THAT(uninstall.error().Message(), EndsWith(": run this as root (sudo)"));
  EXPECT_TRUE(fs::exists(UnitPath())) << "a refused disable must leave the unit in place";
}

// EACCES and EPERM get the hint and keep their errno; ENOENT passes through unchanged.
TEST(AdminHint, OnlyForPermissionFailures) {
  EXPECT_EQ(AdminHint(base::Error::FromErrno("open x", EACCES)).Message(),
            base::Error::FromErrno("open x", EACCES).Message() + ": run this as root (sudo)");
  EXPECT_EQ(AdminHint(base::Error::FromErrno("open x", EPERM)).Errno(), EPERM);
  EXPECT_EQ(AdminHint(base::Error::FromErrno("open x", ENOENT)).Message(),
            base::Error::FromErrno("open x", ENOENT).Message());
}

// The service side, run in a child process with a notify socket of the
// test's own, as systemd would start it.
class NotifySocket {
 public:
  // `abstract`: a name in the abstract namespace ("@name"), as systemd
  // hands out in containers, else a path.
  explicit NotifySocket(bool abstract = false) {
    // The abstract name includes the pid, so test processes running at the same time do not
    // collide.
    path_ = abstract ? "@velpadro-notify-" + std::to_string(getpid()) : dir_.Path() + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    // A leading NUL in sun_path selects the abstract namespace, as Notify does for a name starting
    // with '@'.
    if (abstract) sa.sun_path[0] = '\0';
    // An abstract address length counts only the name's bytes; a path socket passes the whole
    // structure.
    socklen_t len = abstract ? offsetof(sockaddr_un, sun_path) + path_.size() : sizeof sa;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    timeval tv{20, 0};  // only a guard against a hung test
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd_); }
  const std::string& Path() const { return path_; }
  // The next datagram, or "" when none came.
  std::string Next() {
    char buf[4096];
    // recv returns -1 after the 20 s receive timeout, giving an empty string.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// The child sets NOTIFY_SOCKET, checks IsService and exits with RunAsService's code, or 99 when
// IsService says no.
pid_t StartService(const std::string& notify_path, RunFunc run, RunOptions opts = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
    int code = IsService() ? RunAsService(std::move(run), opts) : 99;
    // _exit keeps the child from running the parent's exit handlers and test framework teardown.
    _exit(code);
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A death by signal maps to 128 plus the signal number, as shells report it; a failed waitpid
  // gives -1.
  if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(RunAsService, StopBySigtermCancelsTheAgentAndExitsZero) {
  // Both a path socket and an abstract one.
  for (bool abstract : {false, true}) {
    NotifySocket notify(abstract);
    pid_t pid = StartService(notify.Path(),
                             [](base::ContextPtr ctx, std::function<void()> ready) -> base::Status {
                               ready();
                               ctx->Wait();
                               // An agent cut short by a stop may well report why; that is no
                               // failure.
                               return base::Fail(*ctx->Err());
                             });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(notify.Next(), "READY=1") << notify.Path();
    // SIGTERM reaches the child's signalfd and cancels the context, so the run function returns
    // the context's error; exit code 0 shows that error is not counted as a failure.
    kill(pid, SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    EXPECT_EQ(ExitCode(pid), 0);
  }
}

TEST(RunAsService, AnAgentEndingByItselfSetsTheExitCode) {
  struct Case {
    const char* Name;
    bool Fail;
    int Want;
  };
  // An error with nobody stopping the agent exits 1 so Restart=on-failure applies, and a clean
  // return exits 0; both send STOPPING=1 first.
  for (const Case& c : {Case{"error", true, 1}, Case{"clean", false, 0}}) {
    NotifySocket notify;
    pid_t pid = StartService(notify.Path(),
                             [&c](base::ContextPtr, std::function<void()> ready) -> base::Status {
                               ready();
                               if (c.Fail)
                                 return base::Failf("paired again: restart with the new token");
                               return base::Ok();
                             });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(notify.Next(), "READY=1") << c.Name;
    EXPECT_EQ(notify.Next(), "STOPPING=1") << c.Name;
    EXPECT_EQ(ExitCode(pid), c.Want) << c.Name;
  }
}

TEST(RunAsService, AStopDoesNotWaitForeverForAStuckAgent) {
  NotifySocket notify;
  RunOptions opts;
  // A 200 ms bound, so the test does not wait the default 15 s.
  opts.StopWait = std::chrono::milliseconds(200);
  pid_t pid = StartService(
      notify.Path(),
      [](base::ContextPtr, std::function<void()> ready) -> base::Status {
        ready();
        std::this_thread::sleep_for(std::chrono::hours(1));  // ignores the stop
        return base::Ok();
      },
      opts);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(notify.Next(), "READY=1");
  kill(pid, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  // The child exits 0 after 200 ms although its run thread is still asleep.
  EXPECT_EQ(ExitCode(pid), 0);
}

// Only a set, non-empty NOTIFY_SOCKET counts; its value is not checked.
TEST(IsService, FollowsNotifySocket) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(IsService());
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(IsService());
  setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  EXPECT_TRUE(IsService());
  // Cleared again so later tests in this process do not see a service environment.
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace service
