// The update folder's files and the file operations both sides of an
// update share: the plan, the attempts, copying a program, checking the
// installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace update {

using SysTime = std::chrono::system_clock::time_point;

class Folder;

// File names in the update folder.
inline constexpr std::string_view kAttemptsFile = "attempts.json";
inline constexpr std::string_view kPlanFile = "plan.json";
inline constexpr std::string_view kHealthyFile = "healthy";
inline constexpr std::string_view kFailedFile = "failed";
inline constexpr std::string_view kInstallingFile = "installing";
inline constexpr std::string_view kInstallLog = "install.log";
inline constexpr std::string_view kInstallerPrefix = "Velpadro-Setup-";
inline constexpr std::string_view kBackupPrefix = "previous-";
// The package the running version was installed from, rebuilt from dpkg's
// records before an update: a rollback installs it again with dpkg, so that
// dpkg's database names what is on disk. Starts with kBackupPrefix, so the
// guard's clean-up removes it with the copies.
inline constexpr std::string_view kKeptPackageFile = "previous-package.deb";

// The update folder of a settings file: "updates" beside it.
std::string UpdateDir(const std::string& settings_path);
// The downloaded installer's name for a version: "Velpadro-Setup-<v>" and
// the platform's installer extension (".deb", ".exe").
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
  // The running version's package, kept in the update folder, and its
  // digest; both empty when none was kept (a plan of an older agent).
  std::string KeptInstaller;  // "keptInstaller"
  std::string KeptSHA256;     // "keptSha256"
};

base::json::bj::value ToJSON(const Plan& p);
// Reads a plan; an error when it is not a JSON object of that shape.
base::Result<Plan> DecodePlan(std::string_view text);

// The programs an update of the agent at `agent` may replace, each at the
// place its copy is named after ("previous-<place>"), the agent at 0. On
// Linux the settings window's program follows at 1 and the tray's at 2; on
// Windows the print program "SumatraPDF.exe" beside the agent at 1.
std::vector<std::string> ReplaceablePrograms(const std::string& agent);

// Checks that a plan read back from `dir` names only what an update of the
// agent at `program` may touch: a valid version, the installer
// installer InstallerName(<v>) in `dir`, a digest, the agent kept aside, and
// every backup's Path one of ReplaceablePrograms(program), once, with its
// Copy "previous-<place>" in `dir`, and a kept package (when there is one)
// at "previous-package.deb" in `dir` with a digest. A plan that fails is
// refused before anything is copied or run.
base::Status CheckPlan(const Plan& p, const std::string& dir, const std::string& program);

// One version's entry in "attempts.json".
struct Attempt {
  int64_t Count = 0;  // "count"
  SysTime Last{};     // "last"
};
using Attempts = std::map<std::string, Attempt, std::less<>>;

// Reads "attempts.json" in `dir`; a missing or unreadable file, or an entry
// of the wrong shape, counts as no attempts.
Attempts ReadAttempts(const Folder& dir);
base::json::bj::value ToJSON(const Attempts& a);

// Copies `from` to `to` + ".new" (mode 0755) and moves it over `to`. The
// first failure is returned unchanged. A link planted at `from` is refused,
// and so is anything there but a regular file; a link at the ".new" name is
// replaced.
base::Status CopyFile(const std::string& from, const std::string& to);

// The update folder, opened once. Every file in it is reached through the
// open handle, never through the folder's path again, so a folder swapped in
// at the same path later (the settings folder may be one others can write)
// is never written through. A link at a name inside the folder is never
// followed, and a file read must be a regular file: a FIFO or a device is
// refused at once instead of blocking the read. Error texts name the file by
// its path in the folder. Calls on one Folder may come from several threads.
class Folder {
 public:
  // Opens the folder at `path`: a link there, something other than a folder,
  // a folder of another user and one that other users can write to are
  // refused.
  static base::Result<Folder> Open(const std::string& path);
  // Creates the folder and its parents when missing, then opens it as Open
  // does, except that a folder of this user with other modes gets 0700.
  static base::Result<Folder> Prepare(const std::string& path);

  Folder(Folder&& o) noexcept
      : path_(std::move(o.path_)), handle_(std::exchange(o.handle_, kNoHandle)) {}
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::string& Path() const { return path_; }
  // `name`'s path in the folder, for texts and the plan.
  std::string PathOf(std::string_view name) const;
  // A path by which another process of this user opens `name` in this very
  // folder (through the open handle), whatever lies at Path() by then.
  std::string HandlePath(std::string_view name) const;

  // Reads `name` whole.
  base::Result<std::string> Read(std::string_view name) const;
  // Writes `data` to `name` + ".tmp" with `mode`, syncs it and moves it over
  // `name`, replacing (never following) a link at either name.
  base::Status Write(std::string_view name, std::string_view data, base::Perm perm) const;
  // Writes `name` through the temporary `temp` (created afresh with `perm`,
  // whatever was there removed first): `fill` hands the content to the
  // writer it is given, piece by piece. Then the temporary is synced, closed
  // and moved over `name`, and the folder synced. Each step asks base's
  // fault hook (keyed by PathOf(name)); a failure after the move is tagged
  // base::kReplacedNotSynced; the temporary never stays behind. Write,
  // CopyIn and CopyOut work this way.
  using PieceWriter = std::function<base::Status(std::string_view piece)>;
  base::Status Replace(std::string_view name, std::string_view temp, base::Perm perm,
                       const std::function<base::Status(const PieceWriter&)>& fill) const;
  // Appends `data` to `name`, creating it with `perm` when missing; a link
  // at the name is not followed, and only a regular file is written.
  base::Status AppendText(std::string_view name, std::string_view data, base::Perm perm) const;
  base::Status Rename(std::string_view from, std::string_view to) const;
  // Removes `name` (a link itself, never what it points to); a missing name
  // is no error, other failures are ignored.
  void Remove(std::string_view name) const;
  // Removes every entry whose name starts with one of `prefixes`.
  void RemoveByPrefix(const std::vector<std::string_view>& prefixes) const;
  // Whether `name` exists (as anything, a link included).
  bool Has(std::string_view name) const;
  // Copies the program at `from` to `name` in the folder, as CopyFile does.
  base::Status CopyIn(const std::string& from, std::string_view name) const;
  // Copies `name` in the folder to the program at `to`, as CopyFile does.
  base::Status CopyOut(std::string_view name, const std::string& to) const;
  // The SHA-256 of `name` in lower-case hexadecimal.
  base::Result<std::string> Digest(std::string_view name) const;
  // Reads `name` and compares its SHA-256 in lower-case hexadecimal with
  // `digest`: "the installer changed since it was checked" when they
  // differ, the read error when it cannot be read.
  base::Status CheckFile(std::string_view name, std::string_view digest) const;

 private:
  static constexpr intptr_t kNoHandle = -1;
  Folder(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  // The descriptor on POSIX.
  int Fd() const { return static_cast<int>(handle_); }

  std::string path_;
  // The folder, open: a descriptor on POSIX; a HANDLE on Windows, held
  // without delete sharing, so that the folder cannot be moved or removed
  // while it is open.
  intptr_t handle_ = kNoHandle;
};

// Writes the JSON form of `v` to `name` in `dir` with mode 0600, as
// Folder::Write does.
base::Status WriteJSON(const Folder& dir, std::string_view name, const base::json::bj::value& v);

}  // namespace update
