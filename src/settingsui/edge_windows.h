// Finding Microsoft Edge the way Windows does. Internal to the Windows shell.
#pragma once

#include <string>

namespace settingsui {

// msedge.exe's path: the default value of the "App Paths\msedge.exe" key
// (the user's, then the machine's; quotes taken off), when it names a file
// that exists; else the first that exists of
// "Microsoft\Edge\Application\msedge.exe" under Program Files (x86),
// Program Files and the user's local application data. "" when Edge is not installed.
std::string FindEdge();

}  // namespace settingsui
