// Installing and removing the agent as the systemd service "velpadro".
//
// The unit folder is VELPADRO_SYSTEMD_DIR when set and not empty, else
// /etc/systemd/system; the service manager's tool is VELPADRO_SYSTEMCTL when
// set and not empty, else "systemctl" found on PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace service {

inline constexpr std::string_view kServiceName = "velpadro";
inline constexpr std::string_view kDisplayName = "Velpadro agent";
inline constexpr std::string_view kDescription =
    "Prints your Shopify orders automatically with Velpadro. Stopping it stops printing; orders "
    "wait in Velpadro until it is back.";

// The executable and its arguments as one ExecStart= value: each word is put
// in double quotes (with \\ and \" escaped, control characters as C escapes)
// when it is empty or holds white space, a quote, a backslash or a semicolon;
// % and $ are always doubled so that systemd keeps them literal.
std::string CommandLine(const std::string& exe, const std::vector<std::string>& args);

// The whole unit file for the agent started as `exe` with `args`.
std::string UnitText(const std::string& exe, const std::vector<std::string>& args);

// `err` followed by ": run this as root (sudo)" when it is, or wraps, a
// permission failure (EACCES or EPERM); otherwise `err` unchanged.
base::Error AdminHint(base::Error err);

// Writes the unit, reloads systemd and enables the service. A new service is
// started; an existing one is rewritten and started only when it is not
// running (a running one picks the new command line up at its next start).
base::Status Install(const std::string& exe, const std::vector<std::string>& args);

// Disables and stops the service, removes its unit and reloads systemd.
// "the Velpadro service is not installed" when there is no unit.
base::Status Uninstall();

// Where the unit file lives.
std::string UnitPath();

}  // namespace service
