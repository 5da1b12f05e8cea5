// The desktop roles on Windows. One executable plays every role there: the
// tray and the settings window run in this process (the tray's shell is
// user32 and shell32, which every Windows process may load; the settings
// window is browser mode, settingsui/run_windows.cc).
#include <ostream>

#include "app/desktop.h"
#include "settingsui/run.h"
#include "tray/tray.h"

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
  if (inv.Command == "tray") {
    io.Out.flush();
    return tray::RunTray(inv.ConfigPath);
  }
  return RunSettingsRole(inv, io);
}

}  // namespace app
