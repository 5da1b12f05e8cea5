// The update folder's files and the file operations both sides of an
// update share: the plan, the attempts, copying a program, checking the
// installer.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace update {

using SysTime = std::chrono::system_clock::time_point;

// File names in the update folder.
inline constexpr std::string_view kAttemptsFile = "attempts.json";
inline constexpr std::string_view kPlanFile = "plan.json";
inline constexpr std::string_view kHealthyFile = "healthy";
inline constexpr std::string_view kFailedFile = "failed";
inline constexpr std::string_view kInstallingFile = "installing";
inline constexpr std::string_view kInstallLog = "install.log";
inline constexpr std::string_view kUpdaterFile = "velpadro-updater";
inline constexpr std::string_view kInstallerPrefix = "Velpadro-Setup-";
inline constexpr std::string_view kBackupPrefix = "previous-";
// The desktop roles' programs, installed with the agent: the settings
// window's (it links WebKitGTK) and the tray icon's (GTK only, so that the
// icon that runs all day does not carry the web engine).
inline constexpr std::string_view kDesktopProgramName = "velpadro-desktop";
inline constexpr std::string_view kTrayProgramName = "velpadro-tray";

// The update folder of a settings file: "updates" beside it.
std::string UpdateDir(const std::string& settings_path);
// The downloaded installer's name for a version: "Velpadro-Setup-<v>.deb".
std::string InstallerName(std::string_view version);

// One program kept aside before an update.
struct Backup {
  std::string Path;  // "path": the program the update replaces
  std::string Copy;  // "copy": its copy, "previous-<place>" in the update folder
};

// "plan.json": what the guard is to do.
struct Plan {
  std::string Version;          // "version"
  std::string From;             // "from"
  std::string Installer;        // "installer"
  std::string SHA256;           // "sha256"
  std::vector<Backup> Backups;  // "backups"
  bool Installing = false;      // "installing"
};

base::json::bj::value ToJSON(const Plan& p);
// Reads a plan; an error when it is not a JSON object of that shape.
base::Result<Plan> DecodePlan(std::string_view text);

// The desktop program `name` that goes with the agent at `agent`
// (<prefix>/bin/velpadro-agent): <prefix>/lib/velpadro/<name>, where the
// package puts it. An update replaces them with the agent.
std::string DesktopProgramOf(const std::string& agent, std::string_view name = kDesktopProgramName);

// The programs an update of the agent at `agent` may replace, each at the
// place its copy is named after ("previous-<place>"): the agent at 0, the
// settings window's program at 1, the tray's at 2.
std::vector<std::string> ReplaceablePrograms(const std::string& agent);

// Checks that a plan read back from `dir` names only what an update of the
// agent at `program` may touch: a valid version, the installer
// "Velpadro-Setup-<v>.deb" in `dir`, a digest, the agent kept aside, and
// every backup's Path one of ReplaceablePrograms(program), once, with its
// Copy "previous-<place>" in `dir`. A plan that fails is refused before
// anything is copied or run.
base::Status CheckPlan(const Plan& p, const std::string& dir, const std::string& program);

// One version's entry in "attempts.json".
struct Attempt {
  int64_t Count = 0;  // "count"
  SysTime Last{};     // "last"
};
using Attempts = std::map<std::string, Attempt, std::less<>>;

// Reads "attempts.json" in `dir`; a missing or unreadable file, or an entry
// of the wrong shape, counts as no attempts.
Attempts ReadAttempts(const std::string& dir);
base::json::bj::value ToJSON(const Attempts& a);

// Writes the JSON form of `v` to `path` + ".tmp" (mode 0600) and moves it
// over `path`. A symbolic link planted at either name is replaced, never
// followed.
base::Status WriteJSON(const std::string& path, const base::json::bj::value& v);

// Writes `data` to `path` + ".tmp" with `perm` and moves it over `path`,
// never following a link at either name; the file and then the folder are
// synced (base::WriteFileAtomicNoFollow, with its errors and fault hook).
base::Status WriteReplacing(const std::string& path, std::string_view data, base::Perm perm);

// Copies `from` to `to` + ".new" (mode 0755) and moves it over `to`, the
// copy and then the folder synced (base::AtomicFile). The first failure is
// returned unchanged. A link planted at `from` is refused, a link at the
// ".new" name is replaced.
base::Status CopyFile(const std::string& from, const std::string& to);

// Reads `path` whole (refusing a symbolic link) and compares its SHA-256 in
// lower-case hexadecimal with `digest`: "the installer changed since it was
// checked" when they differ, the read error when it cannot be read.
base::Status CheckFile(const std::string& path, std::string_view digest);

// Removes every entry of `dir` whose name starts with one of `prefixes`
// (links themselves, never what they point to); failures are ignored.
void RemoveByPrefix(const std::string& dir, const std::vector<std::string_view>& prefixes);

// Reads a small file without following a symbolic link at its name.
base::Result<std::string> ReadNoFollow(const std::string& path);

}  // namespace update
