/*
 * Supplies the Linux platform name and a WindowsLang that reads the process environment through
 * std::getenv.
 */
#include <cstdlib>

#include "settingsui/app.h"

namespace settingsui {

std::string WindowsLang() {
  return WindowsLang([](const char* n) { return std::getenv(n); });
}

std::string_view ThisPlatform() { return "linux"; }

}  // namespace settingsui
