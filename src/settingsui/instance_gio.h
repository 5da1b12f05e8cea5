// One settings process per session: a GApplication on the session bus that
// handles command lines. Internal to the two shells.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace settingsui {

struct InstanceHooks {
  // Makes the application object with the given flags (a GApplication or a
  // GtkApplication), not yet registered.
  std::function<GApplication*(GApplicationFlags)> Make;
  // In the first process, with its own launch, inside the main loop: sets
  // the shell up (and holds the application). An error ends the run with it.
  std::function<base::Status(GApplication*)> Primary;
  // In the first process, for every later launch (its arguments without the
  // program's path).
  std::function<void(const std::vector<std::string>& args)> Later;
  // Take the session's place from a first process that is there (which
  // then quits) instead of handing the launch over to it.
  bool Replace = false;
};

// Registers the application (alone, with a warning in the log, when there is
// no session bus) and runs it. A later launch hands its arguments to the
// first process and returns success, unless hooks.Replace. Every first
// process lets itself be replaced. SIGTERM and SIGINT end the run.
base::Status RunInstance(const std::vector<std::string>& args, const InstanceHooks& hooks,
                         const base::Logger& log);

// Quits the application from any thread.
void QuitFromAnyThread(GApplication* app);

}  // namespace settingsui
