// The agent settings file: the app server's address, the pairing token and a
// few optional settings, kept as one JSON object in agent.json. The file's
// folder is the agent's home; logs, state, updates and startup-error.json lie
// beside it.
//
// Nothing here logs or ends the process; every failure comes back as an
// error. No locking: one process writes the file at a time, and the rename in
// Save makes a reader see either the old or the new file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace config {

// One settings file. Every field is text; an empty optional field is left
// out of the file.
struct Config {
  std::string ServerURL;  // "serverUrl": app server base URL, http or https
  std::string Token;      // "token": secret given by pairing; never logged
  // "sumatraPath": print program; empty: found on PATH. The key keeps the
  // Windows program's name: the settings file is the same on every platform.
  std::string SumatraPath;
  std::string DevCopyFolder;      // "devCopyFolder": gets a copy of each printed PDF
  std::string SentryDSN;          // "sentryDsn": error-report address; empty: off
  std::string SentryEnvironment;  // "sentryEnvironment"

  // The hub's WebSocket address derived from ServerURL: scheme wss for https
  // and ws otherwise, the path with trailing "/" removed and "/agent/ws"
  // appended; host, port, user information and query kept. Meant for a
  // record that passed validation; an unparsable ServerURL gives "".
  std::string WebSocketURL() const;

  bool operator==(const Config&) const = default;
};

// The same as c.WebSocketURL().
inline std::string WebSocketURL(const Config& c) { return c.WebSocketURL(); }

// $VELPADRO_HOME/agent.json when VELPADRO_HOME is set and not empty, else
// agent.json in SystemHome(). The default of the -config flag.
std::string DefaultPath();

// The agent's home when VELPADRO_HOME does not name one: /var/lib/velpadro;
// on Windows the folder Velpadro of the ProgramData known folder (asked of
// the system, not read from the environment, whose ProgramData may differ
// between the service and a console), with "/" as separator.
std::string SystemHome();

// Strict read: reads, skips a UTF-8 byte-order mark, parses and validates.
// Only a regular file is read (a FIFO or a device at the path fails at once
// instead of blocking). Errors: "cannot read the agent settings file <path>:
// <cause>" (the cause keeps the system error, so IsNotExist() tells a missing
// file), "the agent settings file <path> is not valid JSON: <cause>", or the
// validation error unchanged. When `warning` is given, it is set to a
// sentence for the log when other users could have changed the file (not
// owned by root or the running user, or writable by group or others), and
// cleared otherwise; the file is still loaded.
base::Result<Config> Load(const std::string& path, std::string* warning = nullptr);

// Parses and validates the text of a settings file (a UTF-8 byte-order mark
// is skipped). Errors: the JSON error, or the validation error.
base::Result<Config> Parse(std::string_view text);

// Lenient read: any read or JSON failure gives an empty record. Does not
// validate.
Config LoadOrEmpty(const std::string& path);

// Validates, then writes the file atomically (base::AtomicFile: a temporary
// file in the same folder, synced, renamed over `path`, the folder synced)
// with mode 0600. Creates the
// folder with its parents when missing. A failure before the rename leaves
// the old file untouched; no temporary file stays behind on any path.
base::Status Save(const std::string& path, const Config& c);

// The settings file's permissions: only the owner (the administrator, for
// the service) reads and writes it.
inline constexpr base::Perm kFileMode = base::kPrivateFile;

// Gives an existing settings file mode 0600 and, when running as root, the
// owner root; a missing file is fine. Refuses what is not a regular file
// (and does not follow a symbolic link).
base::Status SecureFile(const std::string& path);

// Creates `dir` with its parents when missing and gives it mode 0711 (others
// may open a file they know the name of but may not list the folder).
base::Status SecureDir(const std::string& dir);

// The checks shared by Load and Save: the server address, then the token.
base::Status Validate(const Config& c);

}  // namespace config
