#include "settingsui/app.h"
#include "tray/desktop.h"

namespace settingsui {

// The tray's rule (GetUserPreferredUILanguages), so that the icon, the page
// and the dialogs always speak the same language.
std::string WindowsLang() { return tray::DesktopLang(); }

std::string_view ThisPlatform() { return "windows"; }

}  // namespace settingsui
