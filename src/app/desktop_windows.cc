// The desktop roles on Windows. One executable plays every role there: the
// tray runs in this process (the shell is user32 and shell32, which every
// Windows process may load); the settings window has no Windows program
// yet, so its command says so and fails.
#include <ostream>

#include "app/desktop.h"
#include "tray/tray.h"

namespace app {

int RunDesktopRole(const Invocation& inv, Io& io) {
  if (inv.Command == "tray") {
    io.Out.flush();
    return tray::RunTray(inv.ConfigPath);
  }
  io.Err << "the settings window is not available in this build\n";
  return 1;
}

}  // namespace app
