// The command line's POSIX side: signals, systemd's NOTIFY_SOCKET, file
// modes and the Linux executable itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/cmdline.h"
#include "base/process.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Routes a command's standard output and error into string streams so that tests can compare exact
// text. Io is declared after Out and Err, so both streams already exist when Io is initialised
// from them.
struct Captured {
  std::ostringstream Out, Err;
  app::Io Io{Out, Err};
};

// Restores one environment variable when it goes out of scope: the value it held when the guard
// was made, or unset if it had none. Cases that change NOTIFY_SOCKET therefore leave the process
// as they found it.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // getenv's pointer can become invalid after a later setenv, so the value is copied into a
    // string now.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as the caller's pointer, so the name must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The agent function sends SIGTERM to this very process. RunAgent must turn that signal into a
// cancel of the context, so the 30-second sleep ends early. The console flag depends on
// NOTIFY_SOCKET, and a failing agent gives exit code 1.
TEST(RunAgentTest, SigtermStopsTheAgentAndTheExitCodeFollowsItsResult) {
  EnvGuard guard("NOTIFY_SOCKET");
  struct Case {
    const char* Notify;  // null: unset
    bool WantConsole;
    bool Fail;
    int WantCode;
  };
  // An empty NOTIFY_SOCKET is treated like an unset one: the run is still a console run. Only a
  // socket path turns the console off.
  const Case cases[] = {
      {nullptr, true, false, 0},
      {"", true, true, 1},
      {"/run/systemd/notify", false, false, 0},
  };
  for (const auto& c : cases) {
    if (c.Notify != nullptr) {
      ::setenv("NOTIFY_SOCKET", c.Notify, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    // Optional, so a role that is never called shows as "no value" rather than as false.
    std::optional<bool> console;
    bool stopped = false;
    AgentFn run = [&](base::ContextPtr ctx, const std::string& path, bool con) -> base::Status {
      EXPECT_EQ(path, "/x/agent.json");
      console = con;
      ::kill(::getpid(), SIGTERM);
      // A guard against hanging the test run, not a timing check.
      stopped = !ctx->Sleep(std::chrono::seconds(30));
      if (c.Fail) return base::Failf("the state folder is unusable");
      return base::Ok();
    };
    Captured cap;
    EXPECT_EQ(RunAgent(run, "/x/agent.json", cap.Io), c.WantCode);
    EXPECT_EQ(console, c.WantConsole);
    EXPECT_TRUE(stopped) << "SIGTERM did not cancel the agent's context";
  }
}

// Each test runs inside a fresh temporary folder that is made the working directory, so relative
// config paths resolve under it. TearDown restores the old directory before removing the folder.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/app-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  fs::path root_;
  fs::path old_cwd_;
};

// A relative -config reaches the service as an absolute path under the working directory. Install
// also creates the config's folder with mode 0711.
TEST_F(InstallTest, RelativeConfigReachesTheServiceAsAnAbsolutePath) {
  std::vector<std::string> got_args;
  std::string got_exe;
  Commands table = DefaultCommands();
  table.Named["install"] = InstallCommand(
      [&](const std::string& exe, const std::vector<std::string>& args) {
        got_exe = exe;
        got_args = args;
        return base::Ok();
      },
      [] { return base::Result<std::string>("/usr/bin/velpadro-agent"); });
  Captured cap;
  std::vector<std::string> args = {"install", "-config", "home/agent.json"};
  EXPECT_EQ(Main(args, table, cap.Io), 0) << cap.Err.str();
  EXPECT_EQ(cap.Out.str(), "The Velpadro service is installed and started.\n");
  EXPECT_EQ(got_exe, "/usr/bin/velpadro-agent");
  // canonical resolves any symlinks in root_, so the expected path matches the one the command
  // derives from the working directory.
  const std::string abs = (fs::canonical(root_) / "home" / "agent.json").string();
  EXPECT_EQ(got_args, (std::vector<std::string>{"-config", abs}));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "home").c_str(), &st), 0);
  // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, and drops the
  // file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// Case 1: the config's folder would lie under a regular file, so install fails before either
// lookup runs. Case 2: the executable lookup fails, so the service is never called. Case 3: the
// service itself refuses.
TEST_F(InstallTest, StopsAtTheFirstFailure) {
  // A regular file at root_/file, so that making root_/file/ a folder fails in the first case.
  std::ofstream(root_ / "file") << "x";
  int exe_calls = 0, service_calls = 0;
  auto exe_ok = [&] {
    ++exe_calls;
    return base::Result<std::string>("/usr/bin/velpadro-agent");
  };
  auto exe_bad = [&]() -> base::Result<std::string> {
    ++exe_calls;
    return base::Fail(base::Error("cannot find the agent's executable: gone"));
  };
  auto service = [&](const std::string&, const std::vector<std::string>&) -> base::Status {
    ++service_calls;
    return base::Failf("cannot install the service: run this as root (sudo)");
  };
  struct Case {
    std::string Config;
    ExecutableFn Exe;
    std::string WantErr;
    int WantExeCalls, WantServiceCalls;
  };
  const Case cases[] = {
      {(root_ / "file" / "agent.json").string(), exe_ok, "", 0, 0},
      {(root_ / "ok" / "agent.json").string(), exe_bad,
       "cannot find the agent's executable: gone\n", 1, 0},
      {(root_ / "ok" / "agent.json").string(), exe_ok,
       "cannot install the service: run this as root (sudo)\n", 1, 1},
  };
  for (const auto& c : cases) {
    exe_calls = service_calls = 0;
    Captured cap;
    Invocation inv;
    inv.Command = "install";
    inv.ConfigPath = c.Config;
    EXPECT_EQ(InstallCommand(service, c.Exe)(inv, cap.Io), 1);
    // The first case's text is not pinned down. It only has to be some error, which the next check
    // requires of every case.
    if (!c.WantErr.empty()) {
      EXPECT_EQ(cap.Err.str(), c.WantErr);
    }
    EXPECT_NE(cap.Err.str(), "");
    EXPECT_EQ(cap.Out.str(), "");
    EXPECT_EQ(exe_calls, c.WantExeCalls);
    EXPECT_EQ(service_calls, c.WantServiceCalls);
  }
}

// The executable itself: exit codes and texts reach the process.
TEST(ExecutableTest, ExitCodesOfTheEntry) {
  const std::string exe = VELPADRO_AGENT_EXE;
  struct Case {
    std::vector<std::string> Args;
    int Code;
    std::string Output;
  };
  // Command names are matched by case, so "Pair" is unknown and exits with 2. The usage text's
  // default config is built from VELPADRO_HOME: /srv/home gives /srv/home/agent.json.
  const Case cases[] = {
      {{"Pair", "ABC"},
       2,
       "Unknown command \"Pair\". Commands: pair, settings, tray, install, uninstall (or none to "
       "run the agent).\n"},
      {{"-h"}, 0, Usage("/srv/home/agent.json")},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + Usage("/srv/home/agent.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    base::CommandResult res;
    base::RunOptions opts;
    opts.Env = {{"VELPADRO_HOME", "/srv/home"}};
    (void)base::RunCommand(base::Context::Background(), exe, c.Args, opts, &res);
    EXPECT_EQ(res.ExitCode, c.Code);
    EXPECT_EQ(res.Output, c.Output);
  }

  // The tray without a display: exit 1 with the reason, its lock and log in
  // folders of this test's own.
  char dir[] = "/tmp/app-tray-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  base::CommandResult res;
  base::RunOptions opts;
  // Empty display variables leave the tray with no graphical session. The XDG and runtime folders
  // all point into the temporary folder, so the lock and log land there.
  opts.Env = {{"DISPLAY", ""},         {"WAYLAND_DISPLAY", ""},  {"XDG_RUNTIME_DIR", dir},
              {"XDG_STATE_HOME", dir}, {"XDG_CONFIG_HOME", dir}, {"VELPADRO_RUNTIME_DIR", dir}};
  (void)base::RunCommand(base::Context::Background(), exe, {"tray"}, opts, &res);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_THAT(res.Output, HasSubstr("level=ERROR msg=\"The icon stopped\" error=\"no graphical "
                                    "session: GTK cannot open a display\"\n"));
}

}  // namespace
}  // namespace app
