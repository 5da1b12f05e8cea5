// The desktop roles (`settings`, `tray`) run in a second program,
// velpadro-desktop, built from the same sources plus the desktop shells
// (GTK, AppIndicator, libnotify, WebKitGTK). Linking those libraries into
// the service would load them in every agent process: WebKitGTK alone
// starts a thread and takes about 45 MB of resident memory when the
// program starts, before main, and its thread would receive the SIGTERM
// meant for the agent. velpadro-agent therefore hands these two commands
// over to velpadro-desktop, which takes the same command line.
#pragma once

#include <string>
#include <vector>

#include "app/cmdline.h"

namespace app {

inline constexpr char kDesktopProgram[] = "velpadro-desktop";

// Where velpadro-desktop lies for the executable at `self`: in the
// package's private folder (<prefix>/lib/velpadro/ for <prefix>/bin/self),
// else beside `self` (a build tree). The first of them that exists; the
// packaged path when neither does.
std::string DesktopProgramPath(const std::string& self);

// The command line the desktop program is started with for `inv`.
std::vector<std::string> DesktopArgs(const Invocation& inv);

// Replaces this process with velpadro-desktop running `inv`'s command.
// Returns only on failure: the reason on standard error, exit code 1.
int RunDesktopRole(const Invocation& inv, Io& io);

// The desktop program's own table: AgentCommands() with `settings` and
// `tray` carried out in this process. Defined only in velpadro-desktop.
Commands DesktopCommands();

}  // namespace app
