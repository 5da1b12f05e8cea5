// The desktop programs' command table: built once with
// VELPADRO_DESKTOP_SETTINGS (velpadro-desktop) and once with
// VELPADRO_DESKTOP_TRAY (velpadro-tray).
#include "app/commands.h"
#include "app/desktop.h"
#if defined(VELPADRO_DESKTOP_SETTINGS)
#include "app/settings_role.h"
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
    return settingsui::RunSettings(SettingsRunOptions(inv));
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
