// The update's operations on Linux: systemd starts the guard and runs the
// service, dpkg installs the package.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/files.h"
#include "update/system.h"

namespace update {

// Where the agent's executable lies once the package is installed: the only
// program a plan may replace.
inline constexpr std::string_view kAgentProgram = "/usr/bin/velpadro-agent";
inline constexpr std::string_view kGuardUnit = "velpadro-update.service";
// The guard's copy of the agent's executable in the update folder.
inline constexpr std::string_view kUpdaterFile = "velpadro-updater";
// The desktop roles' programs, installed with the agent: the settings
// window's (it links WebKitGTK) and the tray icon's (GTK only, so that the
// icon that runs all day does not carry the web engine).
inline constexpr std::string_view kDesktopProgramName = "velpadro-desktop";
inline constexpr std::string_view kTrayProgramName = "velpadro-tray";
inline constexpr std::string_view kAgentUnit = "velpadro";
inline constexpr std::string_view kPackageName = "velpadro-agent";

// The outside programs and the unit folder.
struct Tools {
  std::string Systemctl = "systemctl";          // VELPADRO_SYSTEMCTL
  std::string Dpkg = "dpkg";                    // VELPADRO_DPKG
  std::string DpkgQuery = "dpkg-query";         // on PATH
  std::string DpkgDeb = "dpkg-deb";             // on PATH
  std::string Loginctl = "loginctl";            // on PATH
  std::string SystemdRun = "systemd-run";       // on PATH
  std::string UnitDir = "/etc/systemd/system";  // VELPADRO_SYSTEMD_DIR
  // The defaults above, with the environment's overrides when set and not
  // empty.
  static Tools FromEnv();
};

// Runs `program` with `args` and waits, collecting its output. The error
// reads "<name>: <cause> <output>" with the output trimmed (and left out
// when empty).
base::Status Run(const base::ContextPtr& ctx, std::string_view name, const std::string& program,
                 const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {},
                 std::string* output = nullptr);

// The guard's unit: a oneshot service that runs `updater` guard -config
// `settings_path` at every system start until the guard removes it.
std::string GuardUnitText(const std::string& updater, const std::string& settings_path);

// Checks that nobody but the administrator and this process's user can
// change what lies at `path`: it and every folder on the way to it (links
// followed, each link included) belong to root or this user, and no group or
// other user may write them, except a folder with the sticky bit, in which
// others cannot move or remove what is not theirs. The error names the
// first place that fails.
base::Status CheckOnlyOwnersCanChange(const std::string& path);

// The starter for a settings file: copies the running executable (found by
// `self_exe`) to "velpadro-updater" in the update folder, writes the guard's
// unit, reloads systemd, enables the unit and starts it without waiting.
// systemd runs the copy by its path at every system start until the guard
// is done, so the copy must lie where only root can change it: an update
// folder on a path others can change (CheckOnlyOwnersCanChange) is refused
// before anything is copied.
StartFunc Starter(std::string settings_path, Tools tools,
                  std::function<base::Result<std::string>()> self_exe);

// Rebuilds the installed package "velpadro-agent" into `target` from
// dpkg's records, as dpkg-repack would: its control fields (less the
// installed state), its maintainer scripts and conffiles list, and every
// file dpkg lists for it, as it lies on disk under `root` ("" for /) with
// its mode (dpkg-query answers for the database of that root). A conffile the user removed is left
// out of the list. An error when dpkg does not know the package as installed, or when a step fails;
// the working folder beside `target` is removed on every way out.
base::Status KeepInstalledPackage(const Tools& tools, const std::string& target,
                                  const std::string& root = "");

class LinuxSystem : public System {
 public:
  explicit LinuxSystem(Tools tools) : tools_(std::move(tools)) {}
  // "dpkg -i <installer>" (DEBIAN_FRONTEND=noninteractive), the installer
  // named through the folder's handle (Folder::HandlePath), so that dpkg
  // reads the file that was checked; its output appended to install.log; a
  // non-zero exit is the failure.
  base::Status RunInstaller(const base::ContextPtr& ctx, const Folder& dir,
                            const std::string& installer) override;
  // "systemctl stop velpadro": the unit's control group ends every process
  // of the service.
  base::Status StopService() override;
  base::Status StartService() override;
  // For a program named velpadro-agent: "<program> tray" in each active x11
  // or wayland session's user manager; then the guard's unit is disabled,
  // removed, and systemd reloaded.
  void Finished(const std::vector<std::string>& programs) override;
  bool KeepsPackages() const override { return true; }

 private:
  Tools tools_;
};

// The desktop program `name` that goes with the agent at `agent`
// (<prefix>/bin/velpadro-agent): <prefix>/lib/velpadro/<name>, where the
// package puts it. An update replaces them with the agent.
std::string DesktopProgramOf(const std::string& agent, std::string_view name = kDesktopProgramName);

}  // namespace update
