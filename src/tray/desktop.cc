/*
 * Maps a locale or language name to "fr" or "en" by its first two letters.
 */
#include "tray/desktop.h"

namespace tray {

std::string LangOf(std::string_view name) {
  if (name.size() >= 2 && (name[0] == 'f' || name[0] == 'F') && (name[1] == 'r' || name[1] == 'R'))
    return "fr";
  return "en";
}

}  // namespace tray
