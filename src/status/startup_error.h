// The startup-error file: "startup-error.json" in the settings folder, left
// by the agent when it cannot start or stops on its own, so that the settings
// window can say why while the agent (and its status socket) is down.
//
// The file holds {"code": <code>, "at": <RFC 3339 time>}. It is readable by
// every user (mode 0644) inside the settings folder (mode 0711: open by name,
// not listable); only root may change it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace status {

inline constexpr char kStartupErrorFile[] = "startup-error.json";

// Startup-error codes.
inline constexpr std::string_view kConfigMissing = "config_missing";
inline constexpr std::string_view kConfigDamaged = "config_damaged";
inline constexpr std::string_view kStartFailed = "start_failed";

// Writes the file with `code` and the current time, replacing an earlier
// one. Creates the folder (mode 0711) when missing. Returns the first error
// met, unchanged.
base::Status WriteStartupError(const std::string& settings_dir, std::string_view code);

// Removes the file; a missing file or a failure to remove it is ignored.
void ClearStartupError(const std::string& settings_dir);

// The code left in the file: "" when the file is missing, unreadable or not
// a JSON object with a text "code"; "start_failed" for a code not among the
// three known ones (the empty one included).
std::string ReadStartupError(const std::string& settings_dir);

// Gives the file the access that lets every user read it by name and only
// its owner change it (mode 0644).
base::Status MakeReadable(const std::string& path);

}  // namespace status
