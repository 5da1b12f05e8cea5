// The settings window's run options for an invocation of "settings", the
// same on every platform that has the window.
#pragma once

#include "app/cmdline.h"
#include "settingsui/run.h"

namespace app {

inline settingsui::RunOptions SettingsRunOptions(const Invocation& inv) {
  settingsui::RunOptions o{.ConfigPath = inv.ConfigPath,
                           .Tab = inv.Tab,
                           .Restarted = inv.Restarted,
                           .Browser = inv.Browser};
  // What a later launch hands to the first one: its tab, as flags.
  o.Args = {"settings", "-tab", inv.Tab};
  o.Args.insert(o.Args.end(), inv.Args.begin(), inv.Args.end());
  return o;
}

}  // namespace app
