// The desktop program's command table (velpadro-desktop only).
#include "app/commands.h"
#include "app/desktop.h"
#include "settingsui/run.h"
#include "tray/tray.h"

namespace app {

Commands DesktopCommands() {
  Commands c = AgentCommands();
  c.named["settings"] = [](const Invocation& inv, Io&) {
    settingsui::RunOptions o{.ConfigPath = inv.configPath,
                             .Tab = inv.tab,
                             .Restarted = inv.restarted,
                             .Browser = inv.browser};
    // What a later launch hands to the first one: its tab, as flags.
    o.Args = {"settings", "-tab", inv.tab};
    o.Args.insert(o.Args.end(), inv.args.begin(), inv.args.end());
    return settingsui::RunSettings(o);
  };
  c.named["tray"] = [](const Invocation& inv, Io& io) {
    io.out.flush();
    return tray::RunTray(inv.configPath);
  };
  return c;
}

}  // namespace app
