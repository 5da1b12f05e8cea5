// The updater of the running agent: made only for the service, and hooked
// into the hub client.
#pragma once

#include <memory>
#include <string>

#include "app/cmdline.h"
#include "base/log.h"
#include "buildinfo.h"
#include "hub/client.h"
#include "update/manager.h"
#include "update/system.h"

namespace app {

// What the build gives the updater; tests change it.
struct UpdaterBuild {
  std::string Platform = std::string(update::PlatformName());
  std::string Key = buildinfo::kUpdatePublicKey;
  std::string Version = buildinfo::kVersion;
  ExecutableFn Executable = SelfExecutable;
};

// The update manager for the agent, or null when updates are off: in a
// console, without a platform or a signing key, with a version that is not
// valid or not below 9999.0.0, when the executable cannot be found (warning
// "Automatic updates are off") or when the update folder cannot be made safe
// (warning "Automatic updates are off: the update folder cannot be
// protected"). Pause and Resume go to `client`, which must outlive it.
std::shared_ptr<update::Manager> NewUpdater(const std::string& config_path,
                                            const std::string& server_url, bool console,
                                            hub::Client& client, const base::Logger& log,
                                            const UpdaterBuild& build = {});

// The platform's steps of `m` for the agent of `config_path`: how an update
// is started and, on Linux, how the installed package is kept for a
// rollback (update_wiring_linux.cc, update_wiring_windows.cc).
void SetPlatformSteps(update::Manager& m, const std::string& config_path,
                      const UpdaterBuild& build);

// Gives `client` the update hooks of `m`: the heartbeat's "os" and
// "updateFailed", offers handed to Consider, and Healthy first on every
// hello (before the hello work already set).
void WireUpdater(const std::shared_ptr<update::Manager>& m, hub::Client& client);

// NewUpdater, then WireUpdater when there is an updater. Call after the
// client's OnHello is set.
void AttachUpdater(hub::Client& client, const std::string& config_path,
                   const std::string& server_url, bool console, const base::Logger& log);

}  // namespace app
