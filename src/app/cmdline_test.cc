#include "app/cmdline.h"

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

#include "base/process.h"
#include "buildinfo.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kDefault[] = "/var/lib/velpadro/agent.json";

struct Captured {
  std::ostringstream Out, Err;
  app::Io Io{Out, Err};
};

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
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
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ParseCommandLineTest, CommandFlagsAndPositionals) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::vector<std::string> Args;
    std::string Command;
    std::string Config;
    std::string Server;
    std::string Tab;
    bool Restarted;
    std::vector<std::string> Rest;
  };
  const Case cases[] = {
      {{}, "", kDefault, "", "", false, {}},
      // A flag first: no command, the agent runs with that file.
      {{"-config", "/etc/v/agent.json"}, "", "/etc/v/agent.json", "", "", false, {}},
      // The command must come first: here "pair" and the code are left over.
      {{"-config", "/etc/v/agent.json", "pair", "ABC123"},
       "",
       "/etc/v/agent.json",
       "",
       "",
       false,
       {"pair", "ABC123"}},
      {{"pair", "-server=https://s.example", "ABC123", "-tab", "queue"},
       "pair",
       kDefault,
       "https://s.example",
       "",
       false,
       {"ABC123", "-tab", "queue"}},
      {{"pair", "--server", "https://s.example", "--", "-ABC"},
       "pair",
       kDefault,
       "https://s.example",
       "",
       false,
       {"-ABC"}},
      {{"", "-tab", "queue"}, "", kDefault, "", "queue", false, {}},
      {{"settings", "-restarted", "-tab=general"}, "settings", kDefault, "", "general", true, {}},
      {{"settings", "--restarted=T", "-restarted=false"}, "settings", kDefault, "", "", false, {}},
      // A switch never takes the next argument.
      {{"settings", "-restarted", "false"}, "settings", kDefault, "", "", true, {"false"}},
      // A text flag takes the next argument even when it looks like a flag.
      {{"pair", "-server", "-tab"}, "pair", kDefault, "-tab", "", false, {}},
      {{"-", "x"}, "", kDefault, "", "", false, {"-", "x"}},
      {{"-config=rel/agent.json"}, "", cwd + "/rel/agent.json", "", "", false, {}},
      {{"install", "-config", "./a/../agent.json", "-config", "b.json"},
       "install",
       cwd + "/b.json",
       "",
       "",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    Captured cap;
    auto got = ParseCommandLine(c.Args, kDefault, cap.Io);
    ASSERT_TRUE(std::holds_alternative<Invocation>(got)) << cap.Err.str();
    const auto& inv = std::get<Invocation>(got);
    EXPECT_EQ(inv.Command, c.Command);
    EXPECT_EQ(inv.ConfigPath, c.Config);
    EXPECT_EQ(inv.ServerURL, c.Server);
    EXPECT_EQ(inv.Tab, c.Tab);
    EXPECT_EQ(inv.Restarted, c.Restarted);
    EXPECT_EQ(inv.Args, c.Rest);
    EXPECT_EQ(cap.Err.str(), "");
  }
}

TEST(ParseCommandLineTest, HelpAndFlagErrorsEndWithTheListing) {
  struct Case {
    std::vector<std::string> Args;
    int Code;
    std::string FirstLine;  // empty: the listing comes first
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"pair", "-help"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"settings", "--tabs=queue"}, 2, "flag provided but not defined: -tabs"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"pair", "-server"}, 2, "flag needs an argument: -server"},
      {{"-restarted=maybe"}, 2, "invalid boolean value \"maybe\" for -restarted: parse error"},
      {{"-restarted="}, 2, "invalid boolean value \"\" for -restarted: parse error"},
      {{"---config", "x"}, 2, "bad flag syntax: ---config"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  const std::string usage = Usage(kDefault);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    Captured cap;
    auto got = ParseCommandLine(c.Args, kDefault, cap.Io);
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), c.Code);
    EXPECT_EQ(cap.Err.str(), c.FirstLine.empty() ? usage : c.FirstLine + "\n" + usage);
    EXPECT_EQ(cap.Out.str(), "");
  }
}

TEST(UsageTest, ListsEveryFlagWithItsHelpAndDefault) {
  const std::string usage = Usage("/srv/v/agent.json");
  for (const char* want : {
           "-config text\n        agent settings file (default \"/srv/v/agent.json\")\n",
           "-server text\n        pair: the app's address (default: the settings file's, else "
           "production)\n",
           "-tab text\n        settings: the tab to open (queue, general)\n",
           "-restarted\n        settings: opened again by the window it replaces\n",
       }) {
    EXPECT_THAT(usage, HasSubstr(want));
  }
}

// A table where every role records that it ran.
Commands Recording(std::vector<std::string>* ran) {
  Commands c;
  for (auto name : kCommandNames) {
    c.Named[std::string(name)] = [ran, name](const Invocation& inv, Io&) {
      ran->push_back(std::string(name) + ":" + inv.Command);
      return 7;
    };
  }
  return c;
}

TEST(DispatchTest, KnownCommandsReachTheirRole) {
  std::vector<std::string> ran;
  Commands table = Recording(&ran);
  for (auto name : kCommandNames) {
    Captured cap;
    Invocation inv;
    inv.Command = std::string(name);
    EXPECT_EQ(Dispatch(inv, table, cap.Io), 7);
  }
  std::vector<std::string> want;
  for (auto name : kCommandNames) want.push_back(std::string(name) + ":" + std::string(name));
  EXPECT_EQ(ran, want);
}

TEST(DispatchTest, UnknownCommandsAreRefusedWithCode2) {
  struct Case {
    std::string Command;
    std::string Quoted;
  };
  const Case cases[] = {
      {"Pair", "\"Pair\""},
      {"pair ", "\"pair \""},
      {"run", "\"run\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
  };
  std::vector<std::string> ran;
  Commands table = Recording(&ran);
  for (const auto& c : cases) {
    Captured cap;
    Invocation inv;
    inv.Command = c.Command;
    EXPECT_EQ(Dispatch(inv, table, cap.Io), 2);
    EXPECT_EQ(
        cap.Err.str(),
        "Unknown command " + c.Quoted +
            ". Commands: pair, settings, tray, install, uninstall (or none to run the agent).\n");
  }
  EXPECT_THAT(ran, ::testing::IsEmpty());
}

TEST(DispatchTest, RolesMissingFromThisBuildSaySoAndExit1) {
  Commands table = DefaultCommands();
  for (auto name : kCommandNames) {
    ASSERT_TRUE(table.Named.contains(name)) << name;
    Captured cap;
    Invocation inv;
    inv.Command = std::string(name);
    EXPECT_EQ(Dispatch(inv, table, cap.Io), 1) << name;
    EXPECT_THAT(cap.Err.str(), HasSubstr("not available in this build")) << name;
  }
  Captured cap;
  EXPECT_EQ(Dispatch(Invocation{}, table, cap.Io), 1);
  EXPECT_EQ(cap.Err.str(), "the agent is not available in this build\n");
}

TEST(MainTest, FlagErrorsComeBeforeTheCommand) {
  std::vector<std::string> ran;
  Commands table = Recording(&ran);
  Captured cap;
  std::vector<std::string> args = {"Pair", "-nope"};
  EXPECT_EQ(Main(args, table, cap.Io), 2);
  EXPECT_THAT(cap.Err.str(), StartsWith("flag provided but not defined: -nope\n"));
  args = {"tray", "-config", "x.json"};
  EXPECT_EQ(Main(args, table, cap.Io), 7);
  EXPECT_EQ(ran, std::vector<std::string>{"tray:tray"});
}

TEST(RunAgentTest, SigtermStopsTheAgentAndTheExitCodeFollowsItsResult) {
  EnvGuard guard("NOTIFY_SOCKET");
  struct Case {
    const char* Notify;  // null: unset
    bool WantConsole;
    bool Fail;
    int WantCode;
  };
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

TEST(ExitOnTest, ErrorToStderrWithCode1ElseSuccessToStdout) {
  {
    Captured cap;
    EXPECT_EQ(ExitOn(base::Failf("cannot install: denied"), "Done.", cap.Io), 1);
    EXPECT_EQ(cap.Err.str(), "cannot install: denied\n");
    EXPECT_EQ(cap.Out.str(), "");
  }
  {
    Captured cap;
    EXPECT_EQ(ExitOn(base::Ok(), "Done.", cap.Io), 0);
    EXPECT_EQ(cap.Out.str(), "Done.\n");
    EXPECT_EQ(cap.Err.str(), "");
  }
}

TEST(DownloadURLTest, PicksTheSiteAndThePlatformFolder) {
  const std::string app = buildinfo::kDefaultServerURL;
  const std::string site = buildinfo::kDownloadURL;
  struct Case {
    std::string Server;
    std::string Platform;
    std::string Want;
  };
  const Case cases[] = {
      {app, "windows", site + "/windows"},
      {app + "//", "linux", site + "/linux"},
      {app, "darwin", site + "/macos"},
      {app, "plan9", site + "/windows"},
      {"https://staging.example/", "linux", "https://staging.example/linux"},
      {"http://localhost:8080", "darwin", "http://localhost:8080/macos"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadURL(c.Server, c.Platform), c.Want) << c.Server << " " << c.Platform;
  }
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  const std::string abs = (fs::canonical(root_) / "home" / "agent.json").string();
  EXPECT_EQ(got_args, (std::vector<std::string>{"-config", abs}));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(InstallTest, StopsAtTheFirstFailure) {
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
