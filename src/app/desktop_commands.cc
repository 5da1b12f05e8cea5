// The desktop programs' command table: built once with
// VELPADRO_DESKTOP_SETTINGS (velpadro-desktop) and once with
// VELPADRO_DESKTOP_TRAY (velpadro-tray).
#include "app/commands.h"
#include "app/desktop.h"
#if defined(VELPADRO_DESKTOP_SETTINGS)
#include "settingsui/run.h"
#endif
#if defined(VELPADRO_DESKTOP_TRAY)
#include "tray/tray.h"
#endif

namespace app {

Commands DesktopCommands() {
  Commands c = AgentCommands();
#if defined(VELPADRO_DESKTOP_SETTINGS)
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
#endif
#if defined(VELPADRO_DESKTOP_TRAY)
  c.Named["tray"] = [](const Invocation& inv, Io& io) {
    io.Out.flush();
    return tray::RunTray(inv.ConfigPath);
  };
#endif
  return c;
}

}  // namespace app
