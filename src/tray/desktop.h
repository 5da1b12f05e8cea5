// What the tray needs from the desktop session: where its files live, the
// single-instance lock, and the program that starts the settings window.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tray {

// Run's error when another tray of this session holds the lock.
inline const base::ErrorTag kErrAlreadyRunning{
    "the Velpadro icon is already running in this session"};

// The notification choice: $XDG_CONFIG_HOME (or ~/.config)/velpadro/tray.json.
std::string ChoicePath();
// The tray's log folder: $XDG_STATE_HOME (or ~/.local/state)/velpadro/logs.
std::string LogDir();
// The lock file: $XDG_RUNTIME_DIR/velpadro-tray.lock. Without
// XDG_RUNTIME_DIR it lies in a private folder (PrivateDir) of this user:
// <tmp_root>/velpadro-<uid>/, or, when that name is taken by someone else,
// ${XDG_CACHE_HOME:-$HOME/.cache}/velpadro/; an error when neither can be
// had. A lock in a shared folder could be made first by another user, who
// would then hold it for us.
base::Result<std::string> LockPath(const std::string& tmp_root = "/tmp");
// Makes `dir` (mode 0700) when missing, or checks that the folder there is
// private: a real folder (not a link), owned by this user, closed to
// others. Errors name what is wrong ("... belongs to another user").
base::Status PrivateDir(const std::string& dir);
// The folder under which the drawn images get a private folder: the user's
// runtime folder, or the temporary folder without one.
std::string ImageRoot();

// Takes the single-instance lock (held as long as the descriptor is open).
// Another holder gives an error tagged kErrAlreadyRunning.
base::Result<base::Fd> TakeLock(const std::string& path);

// A path that starts this very program file, even after an update moved
// the file on disk (/proc/self/exe on Linux).
std::string RunningProgram();

}  // namespace tray

namespace tray {

// The desktop's language: the first non-empty of LANGUAGE (its first
// ":"-separated entry), LC_ALL, LC_MESSAGES, LANG; "fr" when it begins with
// "fr" in any letter case, else "en".
std::string DesktopLang();

}  // namespace tray
