// The tray icon: a status item in the desktop's panel that shows whether
// this computer prints, with its menu and notifications.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tray/monitor.h"

namespace tray {

// Runs the icon until it is closed from its menu, by SIGTERM, SIGINT or
// SIGHUP, or by the loss of the display or the session bus. Returns an error
// tagged kErrAlreadyRunning when another tray of this session holds the
// lock, another error when it cannot start, success when it ends normally.
// Must be called on the main thread: the desktop toolkit lives there.
base::Status Run(const base::ContextPtr& ctx, Options opts);

// The `tray` command: builds the options for the settings file at
// `config_path` and runs the icon. Returns the process's exit code.
int RunTray(const std::string& config_path);

}  // namespace tray
