// Files that another process or a later run reads: written whole, synced,
// renamed over the target, then the folder synced.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads the whole file. The error wraps the system error (IsNotExist works).
Result<std::string> ReadFile(const std::string& path);

// Tags an error of WriteFileAtomic that came after the rename: `path`
// already holds the new bytes (every later read sees them), but the folder
// could not be synced, so a power cut may still bring the old file back.
// Without this tag an error means `path` was left as it was.
inline const ErrorTag kReplacedNotSynced{"file replaced, folder not synced"};

// Writes `data` to a temporary file "<dir>/.<base>-XXXXXX" beside `path`
// with permission bits `mode`, fsyncs and closes it, renames it over `path`
// and fsyncs the folder. The temporary file never stays behind. Errors name
// the step: "cannot create a temporary file in <dir>: ...", "cannot write
// <tmp>: ...", "cannot sync ...", "cannot replace <path>: ...", and the
// folder sync after the rename, tagged kReplacedNotSynced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The steps of WriteFileAtomic, in order.
enum class WriteStep { kCreate, kWrite, kSync, kClose, kRename, kSyncFolder };
// A test seam: while a hook is set, every WriteFileAtomic asks it before
// each step; a non-zero errno it returns fails that step as if the system
// had (a failed kWrite leaves a partly written temporary file, a failed
// kRename leaves the target as it was). An empty hook ends the injection.
using WriteFaultHook = std::function<int(WriteStep step, const std::string& path)>;
void SetWriteFaultHookForTesting(WriteFaultHook hook);

// Creates `path` and its missing parents; folders that it creates get
// `mode` (umask not applied). An existing folder keeps its mode. An existing
// non-folder is an error.
Status MakeDirs(const std::string& path, mode_t mode);

// Flushes a folder's entries to disk.
Status SyncDir(const std::string& dir);

// The folder of the agent's sockets: $VELPADRO_RUNTIME_DIR when set and not
// empty, else /run/velpadro.
std::string RuntimeDir();

// Folder part and file part of a path ("a/b/c" -> "a/b", "c"; "c" -> ".").
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Joins with one "/" between the parts.
std::string JoinPath(std::string_view a, std::string_view b);
// `path` made absolute against the current folder and cleaned of "." parts.
Result<std::string> AbsPath(std::string_view path);

}  // namespace base
