// The file system as the agent uses it: whole files read with a size cap,
// files that another process or a later run reads written whole (synced,
// renamed over the target, then the folder synced), files and folders made
// private at creation, and temporary folders. Paths are UTF-8.
//
// Permissions are written as POSIX modes (0600, 0644, 0700, 0711, 0755): on
// Linux they are the mode itself; on Windows each stands for the access list
// of the place that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// Who may use a file or folder the agent creates, in POSIX notation.
struct Perm {
  // Implicit, so that the notation reads as it does in the platform notes.
  constexpr Perm(unsigned bits) : Bits(bits) {}  // NOLINT(google-explicit-constructor)
  unsigned Bits;
};
// The owner reads and writes (settings, state, tokens).
inline constexpr Perm kPrivateFile{0600};
// The owner writes, everybody reads (startup-error.json, units).
inline constexpr Perm kPublicFile{0644};
// Only the owner enters (state, update and log folders).
inline constexpr Perm kPrivateDir{0700};
// Others may open a file they know the name of but not list the folder.
inline constexpr Perm kTraverseDir{0711};
// Everybody reads and runs (programs, public folders).
inline constexpr Perm kPublicExec{0755};

// Reads the whole file. The error wraps the system error (IsNotExist works).
Result<std::string> ReadFile(const std::string& path);

struct ReadOptions {
  // More than this many bytes: "<path> is too large". Zero: no limit.
  size_t MaxBytes = 0;
  // A symbolic link at the name is refused ("open <path>: ...") rather than
  // followed.
  bool NoFollow = false;
  // Anything but a regular file is refused ("<path> is not a regular file"),
  // without ever blocking on a FIFO or a device.
  bool RegularOnly = false;
};
// What ReadFile(path, opts, info) saw of the file it read.
struct FileInfo {
  // Someone other than the owner may write it (group or others).
  bool WritableByOthers = false;
  // Owned neither by the administrator (root) nor by this process's user.
  bool OwnedByStranger = false;
};
// Reads the whole file with the checks of `opts`; `*info` (when not null)
// receives what was seen of the file. Errors: "open <path>: ...",
// "stat <path>: ...", "read <path>: ...", and those of the options.
Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts,
                             FileInfo* info = nullptr);

// Tags an error of WriteFileAtomic that came after the rename: `path`
// already holds the new bytes (every later read sees them), but the folder
// could not be synced, so a power cut may still bring the old file back.
// Without this tag an error means `path` was left as it was.
inline const ErrorTag kReplacedNotSynced{"file replaced, folder not synced"};

// Writes `data` to a temporary file "<dir>/.<base>-XXXXXX" beside `path`
// with permissions `perm`, fsyncs and closes it, renames it over `path`
// and fsyncs the folder. The temporary file never stays behind. Errors name
// the step: "cannot create a temporary file in <dir>: ...", "cannot write
// <tmp>: ...", "cannot sync ...", "cannot replace <path>: ...", and the
// folder sync after the rename, tagged kReplacedNotSynced.
Status WriteFileAtomic(const std::string& path, std::string_view data, Perm perm);

// The same through a temporary file of a fixed name `temp` (in the folder
// of `path`), which is created afresh: whatever is at that name (a left-over
// file, a planted symbolic link) is removed first, and the new file is
// created exclusively without following a link. A link at `path` is
// replaced, never followed.
Status WriteFileAtomicNoFollow(const std::string& path, const std::string& temp,
                               std::string_view data, Perm perm);

// The steps of an atomic write, in order.
enum class WriteStep { kCreate, kWrite, kSync, kClose, kRename, kSyncFolder };
// A test seam: while a hook is set, every atomic write (WriteFileAtomic and
// AtomicFile) asks it before each step; a non-zero errno it returns fails
// that step as if the system had (a failed kWrite leaves a partly written
// temporary file, a failed kRename leaves the target as it was). The path
// given is the target, or the temporary file while no target is known. An
// empty hook ends the injection.
using WriteFaultHook = std::function<int(WriteStep step, const std::string& path)>;
void SetWriteFaultHookForTesting(WriteFaultHook hook);
// The errno the hook gives for `step` of a write to `path` (0 without a
// hook).
int WriteFaultForTesting(WriteStep step, const std::string& path);

#ifdef _WIN32
// The access list (SDDL) that `perm` stands for on Windows, on a folder
// (`folder`: its grants inherited by what is made in it) or a file. Every
// mode but kPublicExec gives a protected list (nothing inherited from the
// parent): full access for the local system account (SY), the
// Administrators group (BA) and `user_sid` (this process's user; left out
// when it is the local system account); kPublicFile adds read access for
// the Users group (BU) and full access for the file's owner (OW). Empty for
// kPublicExec: the parent's inherited list stays.
std::string PermSddl(Perm perm, bool folder, std::string_view user_sid);
// The SID of this process's user as text ("S-1-5-18" in the service).
Result<std::string> ProcessUserSid();
// A test seam: while set, the hook is given each path and the SDDL text its
// access list is built from (at creation and by SetPerm), before it is
// applied. An empty hook ends it.
using AccessListHook = std::function<void(const std::string& path, const std::string& sddl)>;
void SetAccessListHookForTesting(AccessListHook hook);
// What ReadFile's FileInfo says of a file whose security descriptor is the
// SDDL text `sddl` (owner and DACL), read by the user `user_sid`: someone
// other than the local system account, the Administrators group, that user
// or the owner's rights may write it (or there is no DACL at all); its owner
// is none of the first three. For tests: Wine keeps no list to read back.
Result<FileInfo> FileInfoFromSddlForTesting(const std::string& sddl, const std::string& user_sid);
#endif

// A file written piece by piece under a temporary name and then moved over
// its target in one step, as WriteFileAtomic does with a whole buffer. Until
// Commit succeeds, the temporary file is removed when the object goes.
// Not safe for concurrent use.
class AtomicFile {
 public:
  struct Options {
    // The temporary file's path. Empty: "<dir>/.<base>-XXXXXX" beside the
    // target, a fresh name. Given: created afresh as WriteFileAtomicNoFollow
    // does ("remove <temp>: ...", "open <temp>: ...").
    std::string TempPath;
    // A file of this user's, no longer needed, to take over as the
    // temporary file instead of making one (on POSIX): it is moved to the
    // temporary name and emptied. Making a file costs the file system more
    // than emptying one. When it is missing, or anything but a regular file
    // of this user with one name, a new file is made as without it.
    std::string Reuse;
  };
  // Creates the temporary file for `target` with `perm` (set before any
  // byte is written). `target` may be empty when it is only known at
  // CommitTo; Options::TempPath is then required.
  static Result<AtomicFile> Create(const std::string& target, Perm perm, const Options& opts = {});

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::string& TempPath() const { return temp_; }

  // Writes all of `data` ("cannot write <temp>: ...").
  Status Write(std::string_view data);
  // Empties the temporary file; writing starts again at its beginning.
  Status Rewind();
  // Syncs and closes the temporary file, renames it over the target and
  // syncs the folder, with the errors of WriteFileAtomic.
  Status Commit() { return CommitTo(target_); }
  Status CommitTo(const std::string& target);
  // Closes the temporary file, leaving it in place (for a caller that reads
  // it back and then calls Discard).
  void CloseForReading();
  // Closes and removes the temporary file.
  void Discard();

 private:
  AtomicFile(std::string target, std::string temp, intptr_t handle)
      : target_(std::move(target)), temp_(std::move(temp)), handle_(handle) {}
  // The path the fault hook is told.
  const std::string& HookPath() const { return target_.empty() ? temp_ : target_; }
  void CloseHandle();

  std::string target_;
  std::string temp_;
  intptr_t handle_ = -1;  // the platform's open file, -1 when closed
  bool committed_ = false;
};

// A file rewritten whole again and again (a state file), with the
// guarantees of WriteFileAtomic and without making a new file each time:
// the new bytes go into a spare file kept beside it ("<dir>/.<base>-spare",
// open from one write to the next), which is synced and then swapped with
// the file in one step; the folder is synced, and the old bytes, now under
// the spare's name, are overwritten by the next write. Until a swap is on
// disk the spare is not written again: after a failed step the spare is
// given up and the next write makes one afresh. On Windows, which cannot
// swap two names, each write is a WriteFileAtomic; where a POSIX file
// system cannot, each write makes a new spare and moves it over the file.
// The fault hook is asked at every step of every write (kCreate for making
// the spare ready, kRename for the swap), with the file's path. Errors as
// for WriteFileAtomic. Not safe for concurrent use.
class RewrittenFile {
 public:
  RewrittenFile(std::string path, Perm perm);
  RewrittenFile(const RewrittenFile&) = delete;
  RewrittenFile& operator=(const RewrittenFile&) = delete;
  ~RewrittenFile();

  const std::string& Path() const { return path_; }
  const std::string& SparePath() const { return spare_; }
  // Makes `data` the file's content.
  Status Write(std::string_view data);

 private:
  void DropSpare();

  std::string path_;
  std::string spare_;
  Perm perm_;
  intptr_t spare_handle_ = -1;  // the spare, open for writing; -1 when none is kept
  intptr_t file_handle_ = -1;   // what the last write made the file, while kept
  bool swaps_ = true;           // the file system swapped names when asked
};

// An open file of the agent's own (a log file, a file of a print job).
// Closed when the object goes. Not safe for concurrent use.
class File {
 public:
  File() = default;
  // Opens `path` for appending, creating it with `perm` when missing;
  // several processes may append to it at once, each write landing whole.
  static Result<File> OpenAppend(const std::string& path, Perm perm);
  // Creates `path`, which must not exist yet, with `perm`; a symbolic link
  // at the name is not followed.
  static Result<File> CreateNew(const std::string& path, Perm perm);

  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool ok() const { return handle_ != -1; }
  const std::string& Path() const { return path_; }
  // Writes all of `data`, retrying short writes ("write <path>: ...").
  Status Write(std::string_view data);
  // "close <path>: ..."; closing a closed file is a success.
  Status Close();

 private:
  File(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_ = -1;  // the platform's open file, -1 when closed
};

// Creates `path` and its missing parents; folders that it creates get
// `perm` (umask not applied). An existing folder keeps its permissions. An
// existing non-folder is an error.
Status MakeDirs(const std::string& path, Perm perm);

// Sets the permissions of an existing file or folder ("chmod <path>: ...").
Status SetPerm(const std::string& path, Perm perm);

// Removes a file (or a symbolic link itself, never what it points to):
// "remove <path>: ..." (IsNotExist when there was nothing to remove).
Status RemoveFile(const std::string& path);
// Removes a file or an empty folder, whichever `path` names; failures are
// ignored (another process may have removed it first).
void RemoveQuietly(const std::string& path);
// Moves `from` over `to` in one step: "rename <from> <to>: ...".
Status Rename(const std::string& from, const std::string& to);
// Cuts the regular file at `path` to no bytes, not following a symbolic
// link: "empty <path>: ..." (and "<path> is not a regular file").
Status EmptyFile(const std::string& path);
// The names in folder `dir` ("." and ".." left out), in no set order:
// "open folder <dir>: ..." when it cannot be read.
Result<std::vector<std::string>> ListDir(const std::string& dir);

struct FileStat {
  bool Regular = false;  // a regular file (after following links)
  bool Dir = false;      // a folder
  uint64_t Size = 0;
  bool Executable = false;  // a regular file this process may run
};
// What `path` is, links followed: "stat <path>: ...".
Result<FileStat> Stat(const std::string& path);

// Flushes a folder's entries to disk.
Status SyncDir(const std::string& dir);
// Syncs the folder of `target`, just replaced, under the fault hook's
// kSyncFolder step; a failure is tagged kReplacedNotSynced.
Status SyncFolderOfReplaced(const std::string& target);

// The folder of the agent's sockets: $VELPADRO_RUNTIME_DIR when set and not
// empty, else /run/velpadro.
std::string RuntimeDir();

// Folder part and file part of a path ("a/b/c" -> "a/b", "c"; "c" -> ".").
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Joins with one "/" between the parts.
std::string JoinPath(std::string_view a, std::string_view b);
// `path` made absolute against the current folder and cleaned of "." and
// ".." parts; on Windows a drive path stays one ("Z:\\a\\b", separators as
// Windows writes them).
Result<std::string> AbsPath(std::string_view path);

// The system's folder for temporary files: $TMPDIR when set and not empty,
// else /tmp (on Windows, the user's temporary folder).
std::string TempRoot();

// A private temporary folder (only this user may enter it), removed with
// everything in it when the object goes.
class ScopedTempDir {
 public:
  // Creates "<TempRoot()>/<prefix>XXXXXX" ("mkdtemp <pattern>: ...").
  static Result<ScopedTempDir> Make(std::string_view prefix);
  // The same, for tests: aborts the test program when it fails.
  explicit ScopedTempDir(std::string_view prefix = "velpadro-test-");
  ScopedTempDir(ScopedTempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScopedTempDir& operator=(ScopedTempDir&&) = delete;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();

  const std::string& Path() const { return path_; }
  // "<Path()>/<name>".
  std::string operator/(std::string_view name) const { return JoinPath(path_, name); }

 private:
  struct Made {};
  ScopedTempDir(Made, std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Makes "<TempRoot()>/<prefix>XXXXXX" with only this user allowed in; the
// caller removes it.
Result<std::string> MakeTempDir(std::string_view prefix);

}  // namespace base
