// The settings command: reads the settings leniently, checks the print
// program, builds the App and runs it in the window or in browser mode.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "settingsui/app.h"

namespace settingsui {

// The application id of the one settings process per session.
inline constexpr char kApplicationID[] = "com.velpadro.Settings";

struct RunOptions {
  std::string ConfigPath;  // the settings file (absolute)
  std::string Tab;         // -tab
  bool Restarted = false;  // -restarted: opened by the window it replaces
  bool Browser = false;    // -browser: serve the page on 127.0.0.1 instead
  // The launch's arguments without the program's path, as a later launch
  // hands them to the first.
  std::vector<std::string> Args;
};

// The whole command; returns the exit code (0 when the window closed or the
// browser mode was stopped, or when an open window took the launch over; 1
// after an error dialog).
int RunSettings(const RunOptions& opts);

// The shells. Each runs until it ends and fails only when it could not
// start or keep its page up ("window" dialog). A later launch in the same
// session hands `args` to the first process and returns success at once;
// with `replace` (a relaunched window) it takes the session's place from the
// window it replaces instead, which then quits.
base::Status RunWindow(App& app, const std::vector<std::string>& args, bool replace,
                       const base::Logger& log);
base::Status RunBrowser(App& app, const std::vector<std::string>& args, const base::Logger& log);

// The error dialog of a startup failure code, in the user's language: a
// message box when a display opens, else title and text on standard error.
void ShowStartupError(const std::string& code);

// Opens an address in the user's browser (xdg-open), without waiting.
base::Status OpenURL(const std::string& address);
// Opens the local file at `path` (absolute) in the user's browser
// (xdg-open file://...), without waiting.
base::Status OpenFile(const std::string& path);

}  // namespace settingsui
