// The error dialogs' texts on each platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settingsui/app.h"

namespace settingsui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A language without texts of its own ("de") falls back to English. Any code without a message,
// including "title", gives the "unknown" message.
TEST(StartupMessageTest, LinuxTextsLanguageAndCodeWithFallbacks) {
  auto [title, text] = StartupMessage("fr", "window", "linux");
  EXPECT_EQ(title, "Paramètres d'impression Velpadro");
  EXPECT_THAT(text, HasSubstr("le bureau n'a pas pu afficher la fenêtre"));
  std::tie(title, text) = StartupMessage("en", "sumatra", "linux");
  EXPECT_EQ(title, "Velpadro printer settings");
  EXPECT_THAT(text, HasSubstr("(the lp command of CUPS)"));
  EXPECT_EQ(StartupMessage("de", "sumatra", "linux"), StartupMessage("en", "sumatra", "linux"));
  EXPECT_EQ(StartupMessage("en", "weird"), StartupMessage("en", "unknown"));
  // "title" is not a message code, so it falls back to "unknown" like any other unknown code.
  EXPECT_EQ(StartupMessage("en", "title"), StartupMessage("en", "unknown"));
  EXPECT_THAT(StartupMessage("fr", "config").second, HasSubstr("absent ou endommagé"));
}

// Each case checks the title and one phrase of the text for the Windows platform, including a
// German case that falls back to English.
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
    // The Linux hint about the CUPS lp command must never reach a Windows text.
    EXPECT_THAT(text, Not(HasSubstr("lp command"))) << c.Lang << " " << c.Code;
  }
  // A code whose text names neither platform, such as "config", gives the same message on both.
  EXPECT_EQ(StartupMessage("en", "config", "windows"), StartupMessage("en", "config", "linux"));
}

// Without a platform argument, StartupMessage uses ThisPlatform(), which follows the build target
// chosen at compile time.
TEST(StartupMessageTest, TheBuildsOwnPlatformIsTheDefault) {
  EXPECT_EQ(StartupMessage("en", "window"), StartupMessage("en", "window", ThisPlatform()));
#if defined(_WIN32)
  EXPECT_EQ(ThisPlatform(), "windows");
#else
  EXPECT_EQ(ThisPlatform(), "linux");
#endif
}

}  // namespace
}  // namespace settingsui
