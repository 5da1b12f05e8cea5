// What needs no server: the relaunch and second-launch rules, the tab of a
// launch, the dispatch table's argument checks, and the error dialogs'
// texts on each platform. Runs on Linux and under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "settingsui/app.h"
#include "settingsui/dispatch.h"

namespace settingsui {
namespace {

namespace bj = boost::json;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Languages other than French fall back to English, and codes the table does not know, title
// included, give the same texts as unknown.
TEST(StartupMessageTest, LinuxTextsLanguageAndCodeWithFallbacks) {
  auto [title, text] = StartupMessage("fr", "window", "linux");
  EXPECT_EQ(title, "Paramètres d'impression Velpadro");
  EXPECT_THAT(text, HasSubstr("le bureau n'a pas pu afficher la fenêtre"));
  std::tie(title, text) = StartupMessage("en", "sumatra", "linux");
  EXPECT_EQ(title, "Velpadro printer settings");
  EXPECT_THAT(text, HasSubstr("(the lp command of CUPS)"));
  EXPECT_EQ(StartupMessage("de", "sumatra", "linux"), StartupMessage("en", "sumatra", "linux"));
  EXPECT_EQ(StartupMessage("en", "weird"), StartupMessage("en", "unknown"));
  EXPECT_EQ(StartupMessage("en", "title"), StartupMessage("en", "unknown"));
  EXPECT_THAT(StartupMessage("fr", "config").second, HasSubstr("absent ou endommagé"));
}

// Each case checks the title and a fragment of the body for one language and code, and that no
// Windows text mentions the lp command.
TEST(StartupMessageTest, WindowsTextsNameSumatraAndWindows) {
  struct Case {
    std::string Lang, Code, Title, Has;
  };
  const Case cases[] = {
      {"en", "sumatra", "Velpadro printer settings",
       "a part Velpadro needs to print (SumatraPDF) is missing on this computer"},
      {"en", "window", "Velpadro printer settings", "Windows couldn't show the window"},
      {"fr", "sumatra", "Paramètres d'impression Velpadro",
       "(SumatraPDF) est absent de cet ordinateur"},
      {"fr", "window", "Paramètres d'impression Velpadro",
       "Windows n'a pas pu afficher la fenêtre"},
      // The codes that name neither are the same on both platforms.
      {"en", "config", "Velpadro printer settings", "settings file on this computer is missing"},
      {"fr", "other", "Paramètres d'impression Velpadro", "pour une raison inconnue"},
      {"de", "window", "Velpadro printer settings", "Windows couldn't show the window"},
  };
  for (const Case& c : cases) {
    auto [title, text] = StartupMessage(c.Lang, c.Code, "windows");
    EXPECT_EQ(title, c.Title) << c.Lang << " " << c.Code;
    EXPECT_THAT(text, HasSubstr(c.Has)) << c.Lang << " " << c.Code;
    EXPECT_THAT(text, Not(HasSubstr("lp command"))) << c.Lang << " " << c.Code;
  }
  // config is one of the codes whose text does not depend on the platform.
  EXPECT_EQ(StartupMessage("en", "config", "windows"), StartupMessage("en", "config", "linux"));
}

TEST(StartupMessageTest, TheBuildsOwnPlatformIsTheDefault) {
  // The two-argument form uses the build's platform, which ThisPlatform reports.
  EXPECT_EQ(StartupMessage("en", "window"), StartupMessage("en", "window", ThisPlatform()));
#if defined(_WIN32)
  EXPECT_EQ(ThisPlatform(), "windows");
#else
  EXPECT_EQ(ThisPlatform(), "linux");
#endif
}

TEST(RestartIfOutdatedTest, RelaunchesOnceForANewerServiceAndQuits) {
  struct Case {
    std::string Service;
    bool Want;
  };
  // Only a strictly newer service version relaunches. Against 0.5.10, both 0.5.11 and 1.0.0 do,
  // while the same version, older ones, a prerelease of 0.5.10, a non-version and an empty string
  // do not.
  for (const auto& c : std::vector<Case>{{"0.5.11", true},
                                         {"0.5.10", false},
                                         {"0.5.9", false},
                                         {"0.5.10-rc.2", false},
                                         {"1.0.0", true},
                                         {"latest", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.Service);
    // A fresh App for each case, since each case may use up its one relaunch.
    App app;
    app.Version = "0.5.10";
    std::vector<std::string> tabs;
    int quits = 0;
    app.SetRelaunch([&](const std::string& tab) {
      tabs.push_back(tab);
      return base::Ok();
    });
    // Startup supplies the Quit hook that a successful relaunch calls once.
    app.Startup(base::Context::Background(), {.Quit = [&] { ++quits; }});
    EXPECT_EQ(app.RestartIfOutdated(c.Service, "queue"), c.Want);
    EXPECT_FALSE(app.RestartIfOutdated(c.Service, "queue"));  // at most once
    // A relaunch gets the tab that was passed to RestartIfOutdated.
    EXPECT_EQ(tabs, c.Want ? std::vector<std::string>{"queue"} : std::vector<std::string>{});
    EXPECT_EQ(quits, c.Want ? 1 : 0);
  }

  // A relaunch that fails: false, the window stays, and no second try.
  App app;
  app.Version = "0.5.10";
  int tries = 0, quits = 0;
  app.SetRelaunch([&](const std::string&) {
    ++tries;
    return base::Status(base::Fail(base::Error("fork/exec: no such file")));
  });
  app.Startup(base::Context::Background(), {.Quit = [&] { ++quits; }});
  // A failed relaunch returns false and does not quit, and the second call does not try again.
  EXPECT_FALSE(app.RestartIfOutdated("0.6.0", ""));
  EXPECT_FALSE(app.RestartIfOutdated("0.6.0", ""));
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(quits, 0);

  // Before the shell has started there is nothing to quit, but the new
  // window still starts; a relaunched window (no Relaunch) never does.
  App early;
  early.Version = "0.5.10";
  early.SetRelaunch([](const std::string&) { return base::Ok(); });
  // Without Startup there is no Quit to call, yet a set relaunch still returns true; an App with
  // no relaunch set answers false.
  EXPECT_TRUE(early.RestartIfOutdated("0.6.0", ""));
  App relaunched;
  relaunched.Version = "0.5.10";
  EXPECT_FALSE(relaunched.RestartIfOutdated("9.9.9", ""));
}

TEST(SecondInstanceTest, PresentsTheWindowAndSelectsTheTab) {
  App app;
  int presented = 0;
  std::vector<std::string> events;
  auto present = [&] { ++presented; };
  app.SecondInstance({"settings", "-tab", "queue"}, present);
  // Before Startup, SecondInstance neither presents the window nor emits.
  EXPECT_EQ(presented, 0);  // not started yet: nothing happens
  app.Startup(base::Context::Background(),
              {.Emit = [&](const std::string& e, const bj::array& args) {
                events.push_back(e + " " + base::json::Serialize(args).value());
              }});
  app.SecondInstance({"settings", "-tab", "queue"}, present);
  app.SecondInstance({"settings"}, present);
  EXPECT_EQ(presented, 2);
  // Both later launches present the window, but only the one with a tab emits select-tab, with the
  // tab as its one argument.
  EXPECT_THAT(events, ElementsAre(R"(select-tab ["queue"])"));
}

TEST(TabArgTest, FirstMatchDecides) {
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
  };
  // The tab follows -tab or --tab, either as the next argument or after '='. The first match wins,
  // a missing or empty value gives empty, and -tabs is not a match.
  for (const auto& c : std::vector<Case>{
           {{"-tab", "general"}, "general"},
           {{"--tab", "general"}, "general"},
           {{"-tab=general"}, "general"},
           {{"--tab=general"}, "general"},
           {{"settings", "-config", "x.json", "-tab", "queue"}, "queue"},
           {{"-tab"}, ""},
           {{"-tab="}, ""},
           {{"-tab=queue", "-tab", "general"}, "queue"},
           {{"-tabs", "queue"}, ""},
           {{}, ""},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    EXPECT_EQ(TabArg(c.Args), c.Want);
  }
}

TEST(DispatchTest, WrongArgumentsGiveAnErrorNeverACrash) {
  App app;
  app.Version = "0.5.10";
  app.InitialTab = "queue";
  struct Case {
    std::string Method;
    std::string Args;
  };
  // Each case gives a bound method a wrong count or wrong types of arguments; Call must report it
  // as found, with the invalid_arguments error.
  for (const auto& c : std::vector<Case>{
           {"AgentVersion", "[1]"},
           {"RestartIfOutdated", R"(["1.0.0"])"},
           {"RestartIfOutdated", R"(["1.0.0", 3])"},
           {"RenameComputer", "[]"},
           {"RenameComputer", "[null]"},
           {"RenameComputer", R"(["a", "b"])"},
           {"TestPrint", R"(["d", "n", "not settings"])"},
           {"TestPrint", R"(["d", "n", {"copies": "two"}])"},
           {"PairAgain", "[12]"},
           {"Save", R"(["d"])"},
           {"Save", R"([{"id": "d"}, {}])"},
       }) {
    SCOPED_TRACE(c.Method + c.Args);
    auto args = base::json::Parse(c.Args);
    ASSERT_TRUE(args);
    auto res = Call(app, c.Method, args->as_array());
    EXPECT_TRUE(res.Found);
    ASSERT_FALSE(res.Value);
    EXPECT_EQ(res.Value.error(), kInvalidArguments);
  }
  // Names match exactly, case included: Quit is not bound, and constructor is not a method either.
  EXPECT_FALSE(Call(app, "Quit", {}).Found);
  EXPECT_FALSE(Call(app, "agentversion", {}).Found);
  EXPECT_FALSE(IsMethod("constructor"));

  // With valid arguments the results come back as JSON: the App's Version, then its InitialTab.
  auto v = Call(app, "AgentVersion", {});
  ASSERT_TRUE(v.Value);
  EXPECT_EQ(*v.Value, bj::value("0.5.10"));
  auto t = Call(app, "StartTab", {});
  ASSERT_TRUE(t.Value);
  EXPECT_EQ(*t.Value, bj::value("queue"));
  // With no relaunch set, RestartIfOutdated answers false even for a newer version.
  auto r = Call(app, "RestartIfOutdated", bj::array{"9.0.0", "general"});
  ASSERT_TRUE(r.Value);
  EXPECT_EQ(*r.Value, bj::value(false));  // no relaunch set
}

}  // namespace
}  // namespace settingsui
