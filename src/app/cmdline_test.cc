/*
 * Tests for the command-line layer. ParseCommandLine turns an argument list either into an
 * Invocation or into an exit code with text on the error stream. Dispatch routes an Invocation by
 * its command name through a Commands table, and Main chains the two. Usage, ExitOn and
 * DownloadURL are checked on their own. The Recording table stands in for real roles, so a test
 * can see which role ran and can get back a known code.
 */
#include "app/cmdline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "buildinfo.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The default config path given to ParseCommandLine and Usage. It applies when no -config is
// passed.
constexpr char kDefault[] = "/var/lib/velpadro/agent.json";

struct Captured {
  std::ostringstream Out, Err;
  app::Io Io{Out, Err};
};

// A command is recognised only as the first argument. Flag parsing stops at the first positional
// or at "--". Single and double dashes mean the same thing. A relative -config is made absolute
// against the working directory.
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
    // The platform's absolute form (on Windows "Z:\\var\\lib\\...").
    EXPECT_EQ(inv.ConfigPath, *base::AbsPath(c.Config));
    EXPECT_EQ(inv.ServerURL, c.Server);
    EXPECT_EQ(inv.Tab, c.Tab);
    EXPECT_EQ(inv.Restarted, c.Restarted);
    EXPECT_EQ(inv.Args, c.Rest);
    EXPECT_EQ(cap.Err.str(), "");
  }
}

// Help flags give 0 and flag errors give 2. Either way, everything goes to the error stream with
// the full listing and nothing goes to Out. Three dashes, or an empty name before "=", is bad
// syntax.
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
    // The expected error text is the error line followed by the listing, or the listing alone for
    // help.
    EXPECT_EQ(cap.Err.str(), c.FirstLine.empty() ? usage : c.FirstLine + "\n" + usage);
    EXPECT_EQ(cap.Out.str(), "");
  }
}

// Each flag shows its name, a type word for text flags, and an indented help line. Only -config
// shows the default passed to Usage.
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
  // Every name in kCommandNames gets a role that appends "name:command" and returns 7, a code no
  // real path gives, so a test can tell that the role's own result reached the caller.
  for (auto name : kCommandNames) {
    // The role keeps the raw ran pointer, so the vector must outlive the table.
    c.Named[std::string(name)] = [ran, name](const Invocation& inv, Io&) {
      ran->push_back(std::string(name) + ":" + inv.Command);
      return 7;
    };
  }
  return c;
}

// Each name reaches the role stored under the same name, in kCommandNames order, and Dispatch
// returns that role's 7.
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

// DefaultCommands has an entry for every name, but each one only reports that it is not available
// and exits with 1. An Invocation with no command goes to the agent runner, which does the same.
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

// Main parses before it dispatches. "Pair -nope" therefore fails on the flag with 2, not on the
// unknown command. A later valid call still reaches the tray role and returns its 7.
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

// A failure puts its message and a newline on Err and gives 1. Success puts the given text and a
// newline on Out and gives 0.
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

// The default app server maps to the download site. Any other server is used itself, with trailing
// slashes trimmed. The folder is "macos" for darwin, and any platform not listed falls back to
// "windows".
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

}  // namespace
}  // namespace app
