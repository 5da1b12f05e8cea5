// The update's operations on Windows: a scheduled task starts the guard as
// SYSTEM outside the service, net.exe and taskkill.exe stop the service,
// the installer runs with its silent switches, and the tray is started
// again in the signed-in user's session. The system programs are taken
// from one folder (System32), so tests can put recording stand-ins there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/files.h"
#include "update/system.h"

namespace update {

// The guard's copy of the agent's executable in the update folder.
inline constexpr std::string_view kUpdaterFile = "velpadro-updater.exe";
inline constexpr std::string_view kTaskName = "VelpadroUpdate";
inline constexpr std::string_view kServiceName = "Velpadro";
inline constexpr std::string_view kAgentImage = "velpadro-agent.exe";
// The print program installed beside the agent.
inline constexpr std::string_view kPrintProgram = "SumatraPDF.exe";

// System32 in the Windows folder (%SystemRoot%).
std::string SystemProgramsDir();

// Runs the program `name` of `system_dir` with `args`, waits for it and
// collects its output. The error reads "<name>: <cause> <output>", the
// output trimmed (and left out when empty).
base::Status RunSystemProgram(const base::ContextPtr& ctx, const std::string& system_dir,
                              std::string_view name, const std::vector<std::string>& args);

// The scheduled task's command: the updater and the settings path, each in
// double quotes: "<updater>" guard -config "<settings>".
std::string TaskCommand(const std::string& updater, const std::string& settings_path);

// The installer's switches, its log written to `log_path`.
std::vector<std::string> InstallerArgs(const std::string& log_path);

// `path` with every "/" turned into "\", for the programs that read it.
std::string NativePath(std::string_view path);

// Starts `program` with `args` in the session at the physical console, as
// its user, with that user's own environment and a hidden window, without
// waiting: an error when nobody is signed in there.
base::Status StartInUserSession(const std::string& program, const std::vector<std::string>& args);
using SessionStart =
    std::function<base::Status(const std::string& program, const std::vector<std::string>& args)>;

// The starter for a settings file: copies the running executable (found by
// `self_exe`) to "velpadro-updater.exe" in the update folder, creates the
// task "VelpadroUpdate" (at system start, as SYSTEM, highest run level)
// with TaskCommand, and runs it at once, through schtasks.exe of
// `system_dir`.
StartFunc Starter(std::string settings_path, std::function<base::Result<std::string>()> self_exe,
                  std::string system_dir = SystemProgramsDir());

class WindowsSystem : public System {
 public:
  explicit WindowsSystem(std::string system_dir = SystemProgramsDir(),
                         SessionStart start_in_session = StartInUserSession)
      : system_dir_(std::move(system_dir)), start_in_session_(std::move(start_in_session)) {}
  // The installer with InstallerArgs, its log "install.log" in `dir`, tied
  // to `ctx`; a non-zero exit or a failure to start is the error.
  base::Status RunInstaller(const base::ContextPtr& ctx, const Folder& dir,
                            const std::string& installer) override;
  // "net stop Velpadro", then whatever happened "taskkill /f /im
  // velpadro-agent.exe" (its result ignored); the first one's result.
  base::Status StopService() override;
  // "net start Velpadro".
  base::Status StartService() override;
  // Each program named velpadro-agent.exe (in any letter case) started with
  // "tray" in the console user's session (a failure ignored), then the task
  // deleted ("schtasks /Delete /F /TN VelpadroUpdate", result ignored).
  void Finished(const std::vector<std::string>& programs) override;

 private:
  std::string system_dir_;
  SessionStart start_in_session_;
};

}  // namespace update
