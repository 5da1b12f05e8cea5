// Installing and removing the agent as the system's service: on Linux the
// systemd service "velpadro", on Windows the service "Velpadro" of the
// service control manager.
//
// Linux: the unit folder is VELPADRO_SYSTEMD_DIR when set and not empty, else
// /etc/systemd/system; the service manager's tool is VELPADRO_SYSTEMCTL when
// set and not empty, else "systemctl" found on PATH.
//
// Windows: an own-process service under the local system account, started
// automatically with a delayed start, restarted 5, 30 and 60 seconds after a
// failure (the count reset after a day), a stop with an error exit code
// counting as a failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace service {

#if defined(_WIN32)
inline constexpr std::string_view kServiceName = "Velpadro";
#else
inline constexpr std::string_view kServiceName = "velpadro";
#endif
inline constexpr std::string_view kDisplayName = "Velpadro agent";
inline constexpr std::string_view kDescription =
    "Prints your Shopify orders automatically with Velpadro. Stopping it stops printing; orders "
    "wait in Velpadro until it is back.";

// The executable and its arguments as the service manager runs them.
//
// Linux, one ExecStart= value: each word is put in double quotes (with a
// backslash and a double quote escaped by a backslash, control characters as
// C escapes) when it is empty or holds
// white space, a quote, a backslash or a semicolon; % and $ are always
// doubled so that systemd keeps them literal.
//
// Windows: each word quoted by the Windows command-line rules
// (base::QuoteWindowsArg), joined by single spaces.
std::string CommandLine(const std::string& exe, const std::vector<std::string>& args);

// `err` followed by ": run this as root (sudo)" on Linux, ": run this from a
// terminal opened as administrator" on Windows, when it is, or wraps, a
// permission failure (EACCES or EPERM; access denied on Windows); otherwise
// `err` unchanged.
base::Error AdminHint(base::Error err);

// Registers the service to run `exe` with `args` and starts it.
//
// Linux: writes the unit, reloads systemd and enables the service. A new
// service is started; an existing one is rewritten and started only when it
// is not running (a running one picks the new command line up at its next
// start).
//
// Windows: creates the service, or rewrites the display name, description,
// start type and command line of an existing one (keeping its type, error
// control, account, load order group and dependencies); sets its recovery
// actions and makes them apply to a stop with an error exit code; starts it
// when it is not running. Stops at the first failure; a failure after the
// service was created or updated names what failed and leaves it installed.
base::Status Install(const std::string& exe, const std::vector<std::string>& args);

// Stops and removes the service. "the Velpadro service is not installed"
// when there is none. On Windows a stop is waited for at most 20 seconds;
// a service that does not stop by then is deleted anyway and disappears
// when it finally stops.
base::Status Uninstall();

#if !defined(_WIN32)
// The whole unit file for the agent started as `exe` with `args`.
std::string UnitText(const std::string& exe, const std::vector<std::string>& args);

// Where the unit file lives.
std::string UnitPath();
#endif

}  // namespace service
