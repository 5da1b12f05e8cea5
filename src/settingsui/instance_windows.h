// One settings process per Windows session, through session-local named
// objects ("Local\..."): a mutex that the first process holds while it
// runs, and a mailbox (a shared memory section, an event that says a launch
// is in it, an event that says it was taken, and a mutex that lets one later
// launch write at a time) through which a later launch hands its arguments
// to the first. Internal to the Windows shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace settingsui {

// The objects' common name (each object adds its own ending).
inline constexpr char kInstanceName[] = "6f1d3c52-velpadro-settings";

struct WindowsInstanceHooks {
  // In the first process: runs the shell until it ends.
  std::function<base::Status()> Primary;
  // In the first process, on a thread of the instance's own, for every later
  // launch (its arguments without the program's path), one at a time. True
  // when it took the launch; false when the first process is ending: the
  // later launch then takes the session's place once the first has gone,
  // and no launch is taken after that.
  std::function<bool(const std::vector<std::string>& args)> Later;
};

struct WindowsInstanceOptions {
  std::string Name = kInstanceName;
  // A relaunched window: wait this long for the process it replaces to let
  // the session's place go, instead of handing the launch over to it.
  std::chrono::milliseconds Replace{0};
  // How long a later launch waits for the first to take its arguments.
  std::chrono::milliseconds HandOver{10000};
};

// Runs hooks.Primary as the session's first process, or hands `args` to
// the first one and returns success. Errors: the objects cannot be made, or
// the first process did not take the launch in time.
base::Status RunWindowsInstance(const std::vector<std::string>& args,
                                const WindowsInstanceHooks& hooks,
                                const WindowsInstanceOptions& opts = {});

}  // namespace settingsui
