// The end of the X display, kept apart: Xlib's headers define macros
// (Status, None, Bool) that clash with ordinary C++ names.
#pragma once

namespace tray {

// When the default GDK display is an X display, makes the loss of its
// connection run `cleanup` and end the process with 0 (GDK alone ends it
// with 1). Does nothing on other displays.
void EndQuietlyOnDisplayLoss(void (*cleanup)());

}  // namespace tray
