// The desktop roles on Windows. One executable plays every role there: the
// tray and the settings window run in this process (the tray's shell is
// user32 and shell32, which every Windows process may load; the settings
// window is browser mode, settingsui/run_windows.cc).
#include <ostream>

#include "app/desktop.h"
#include "app/settings_role.h"
#include "settingsui/run.h"
#include "tray/tray.h"

namespace app {

int RunDesktopRole(const Invocation& inv, Io& io) {
  io.Out.flush();
  if (inv.Command == "tray") return tray::RunTray(inv.ConfigPath);
  return settingsui::RunSettings(SettingsRunOptions(inv));
}

}  // namespace app
