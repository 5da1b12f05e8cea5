/*
 * Picks the desktop program for a role and builds the argument list it is started with, with the
 * program's name first.
 */
#include "app/desktop.h"

namespace app {

const char* DesktopProgramFor(std::string_view command) {
  return command == "tray" ? kTrayProgram : kDesktopProgram;
}

std::vector<std::string> DesktopArgs(const Invocation& inv) {
  std::vector<std::string> args = {DesktopProgramFor(inv.Command), inv.Command, "-config",
                                   inv.ConfigPath};
  if (!inv.Tab.empty()) args.insert(args.end(), {"-tab", inv.Tab});
  if (inv.Restarted) args.push_back("-restarted");
  if (inv.Browser) args.push_back("-browser");
  // Positionals go after "--", so one that starts with a dash is not read as a flag by the desktop
  // program.
  if (!inv.Args.empty()) {
    args.push_back("--");
    args.insert(args.end(), inv.Args.begin(), inv.Args.end());
  }
  return args;
}

}  // namespace app
