// What the tray needs from the desktop session: where its files live, the
// single-instance lock, the program that starts the settings window, the
// user's browser and language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tray {

// Run's error when another tray of this session holds the lock.
inline const base::ErrorTag kErrAlreadyRunning{
    "the Velpadro icon is already running in this session"};

// The tray's log folder. Linux: $XDG_STATE_HOME (or ~/.local/state)/
// velpadro/logs. Windows: Velpadro in the user's temporary folder.
std::string LogDir();

// A path that starts this very program file, even after an update moved
// the file on disk (/proc/self/exe on Linux, the executable's path on
// Windows).
std::string RunningProgram();

// Opens a web address in the user's browser, without waiting: xdg-open on
// Linux, rundll32 url.dll,FileProtocolHandler on Windows. Only a failure to
// start that program is seen.
base::Status OpenURL(const std::string& url);

// The rest of this group is the Linux session's (the Windows shell keeps
// its lock in a session-local mutex and its choice in the registry).

// The notification choice: $XDG_CONFIG_HOME (or ~/.config)/velpadro/tray.json.
std::string ChoicePath();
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

}  // namespace tray

namespace tray {

// The language of a locale or language name: "fr" when it begins with "fr"
// in any letter case, else "en".
std::string LangOf(std::string_view name);

// The desktop's language, by LangOf. Linux: the first non-empty of LANGUAGE
// (its first ":"-separated entry), LC_ALL, LC_MESSAGES, LANG. Windows: the
// first of the user's preferred interface languages; "en" when there is
// none or the system cannot say.
std::string DesktopLang();

}  // namespace tray
