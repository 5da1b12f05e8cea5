// The desktop program's command table (velpadro-desktop only).
#include "app/commands.h"
#include "app/desktop.h"
#include "settingsui/run.h"
#include "tray/tray.h"

namespace app {

Commands DesktopCommands() {
  Commands c = AgentCommands();
  c.Named["settings"] = [](const Invocation& inv, Io&) {
    settingsui::RunOptions o{.ConfigPath = inv.ConfigPath,
                             .Tab = inv.Tab,
                             .Restarted = inv.Restarted,
                             .Browser = inv.Browser};
    // What a later launch hands to the first one: its tab, as flags.
    o.Args = {"settings", "-tab", inv.Tab};
    o.Args.insert(o.Args.end(), inv.Args.begin(), inv.Args.end());
    return settingsui::RunSettings(o);
  };
  c.Named["tray"] = [](const Invocation& inv, Io& io) {
    io.Out.flush();
    return tray::RunTray(inv.ConfigPath);
  };
  return c;
}

}  // namespace app
