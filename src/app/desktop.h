// The desktop roles (`settings`, `tray`) run in a second program,
// velpadro-desktop, built from the same sources plus the desktop shells
// (GTK, AppIndicator, libnotify, WebKitGTK). Linking those libraries into
// the service would load them in every agent process: WebKitGTK alone
// starts a thread and takes about 45 MB of resident memory when the
// program starts, before main, and its thread would receive the SIGTERM
// meant for the agent. velpadro-agent therefore hands these two commands
// over to velpadro-desktop, which takes the same command line. On Windows,
// whose desktop shell is the system's own, one executable plays every
// role: the tray and the settings window run in velpadro-agent.exe itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/cmdline.h"

namespace app {

inline constexpr char kDesktopProgram[] = "velpadro-desktop";
// The tray runs in a program of its own, without WebKitGTK: the web engine
// alone makes some 35 MB resident at start, in a process that runs all day.
inline constexpr char kTrayProgram[] = "velpadro-tray";

// The program that carries out desktop `command`: kTrayProgram for "tray",
// kDesktopProgram for "settings".
const char* DesktopProgramFor(std::string_view command);

// POSIX only. Where the program for `command` lies for the executable at
// `self`: in the package's private folder (<prefix>/lib/velpadro/ for
// <prefix>/bin/self), else beside `self` (a build tree). The first of them that exists; the
// packaged path when neither does.
std::string DesktopProgramPath(const std::string& self, std::string_view command);

// The command line the desktop program is started with for `inv`.
std::vector<std::string> DesktopArgs(const Invocation& inv);

// Replaces this process with velpadro-desktop running `inv`'s command.
// Returns only on failure: the reason on standard error, exit code 1. On
// Windows, where the one executable plays every role, `tray` runs the icon
// in this process and returns its exit code (tray::RunTray), and so does
// `settings` (settingsui::RunSettings).
int RunDesktopRole(const Invocation& inv, Io& io);

// A desktop program's own table: AgentCommands() with its role (`settings`
// in velpadro-desktop, `tray` in velpadro-tray) carried out in this
// process; the other role is handed over as from velpadro-agent. Defined
// only in those two programs.
Commands DesktopCommands();

}  // namespace app
