// The desktop roles on Windows: the settings window and the tray have no
// Windows program yet, so the two commands say so and fail.
#include <ostream>

#include "app/desktop.h"

namespace app {

int RunDesktopRole(const Invocation& inv, Io& io) {
  io.Err << (inv.Command == "tray" ? "the tray icon is not available in this build"
                                   : "the settings window is not available in this build")
         << "\n";
  return 1;
}

}  // namespace app
