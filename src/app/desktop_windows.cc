// The desktop roles on Windows: one executable plays them all, so the
// settings window runs in this process; the tray has no Windows command
// yet and says so.
#include <ostream>

#include "app/desktop.h"
#include "settingsui/run.h"

namespace app {

namespace {

int RunSettingsRole(const Invocation& inv, Io& io) {
  settingsui::RunOptions o{.ConfigPath = inv.ConfigPath,
                           .Tab = inv.Tab,
                           .Restarted = inv.Restarted,
                           .Browser = inv.Browser};
  // What a later launch hands to the first one: its tab, as flags.
  o.Args = {"settings", "-tab", inv.Tab};
  o.Args.insert(o.Args.end(), inv.Args.begin(), inv.Args.end());
  io.Out.flush();
  return settingsui::RunSettings(o);
}

}  // namespace

int RunDesktopRole(const Invocation& inv, Io& io) {
  if (inv.Command == "settings") return RunSettingsRole(inv, io);
  io.Err << (inv.Command == "tray" ? "the tray icon is not available in this build"
                                   : "the settings window is not available in this build")
         << "\n";
  return 1;
}

}  // namespace app
