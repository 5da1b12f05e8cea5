#include "tray/display_x11.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

namespace tray {
namespace {

void (*g_cleanup)() = nullptr;  // set once, before the display can be lost

int OnDisplayLost(Display*) {
  // Xlib ends the process when this returns; end it with success as a
  // closed session should.
  if (g_cleanup) g_cleanup();
  _exit(0);
}

}  // namespace

void EndQuietlyOnDisplayLoss(void (*cleanup)()) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return;
  g_cleanup = cleanup;
  XSetIOErrorHandler(OnDisplayLost);
}

}  // namespace tray
