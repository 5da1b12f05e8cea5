// The command line of velpadro-agent: the role as the first argument, then
// flags, then positional arguments; and the table that hands each role to
// the code that carries it out.
//
//   velpadro-agent [command] [-config path] [-server url] [-tab name]
//                  [-restarted] [-browser] [arguments...]
//
// Flags follow the usual single-dash rules: "-name value" or "-name=value",
// switches alone or "=true"/"=false", two leading dashes accepted the same
// way, parsing stops at the first non-flag or after a lone "--".
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace app {

// Where a command writes: the process's standard output and error, or
// string streams in tests.
struct Io {
  std::ostream& Out;
  std::ostream& Err;
};

// One start of the process, as its command line asked.
struct Invocation {
  std::string Command;            // the role; empty runs the agent
  std::string ConfigPath;         // the settings file, absolute when it could be made so
  std::string ServerURL;          // -server
  std::string Tab;                // -tab
  bool Restarted = false;         // -restarted
  bool Browser = false;           // -browser
  std::vector<std::string> Args;  // positional arguments after the flags
};

// The usage listing printed for -h and for flag errors: every flag with its
// kind, help text and default. `defaultConfig` is the -config default.
std::string Usage(std::string_view default_config);

// Reads the arguments that follow the program name. The command is taken
// only from the first argument, and only when that is not a flag (an empty
// first argument is dropped and means no command). `defaultConfig` is the
// -config default. Returns the invocation; or, when the line itself ends the
// process, writes to io.err and returns the exit code: 0 after -h/-help
// (the listing), 2 after a flag error (the error, then the listing).
std::variant<Invocation, int> ParseCommandLine(std::span<const std::string> args,
                                               std::string_view default_config, Io& io);

// A role given a command name; returns the process exit code.
using CommandFn = std::function<int(const Invocation&, Io&)>;

// The running agent: the context ends on SIGTERM (and SIGINT in a console);
// returns none after a normal stop and the failure otherwise.
using AgentFn =
    std::function<base::Status(base::ContextPtr ctx, const std::string& config_path, bool console)>;

// What each role does. Every name in kCommandNames has an entry; a role that
// is not part of this build answers with a sentence saying so and exit 1.
struct Commands {
  AgentFn RunAgent;
  std::map<std::string, CommandFn, std::less<>> Named;
};

// The command names, matched exactly (letter case included).
inline constexpr std::string_view kCommandNames[] = {
    "pair", "settings", "tray", "install", "uninstall", "guard", "report-test", "check-pairing",
};

// The table of this build.
Commands DefaultCommands();

// Runs the invocation's role and returns the exit code. A name outside the
// table prints "Unknown command %q. Commands: ..." on io.err and gives 2.
int Dispatch(const Invocation& inv, const Commands& commands, Io& io);

// The whole entry after the program name: command, flags (-config defaulting
// to config::DefaultPath()), dispatch. Returns the exit code.
int Main(std::span<const std::string> args, const Commands& commands, Io& io);

// Runs the agent until it stops. Started by the service manager (systemd,
// NOTIFY_SOCKET set; on Windows the service control manager) it runs as the
// service with `console` off (service::RunAsService); otherwise it runs in
// the console and stops on SIGTERM or SIGINT (on Windows Ctrl+C, Ctrl+Break
// or the console's closing). Exit code 0 after a normal stop, 1 when the
// agent returned an error (or, as a service, when the dispatcher could not
// start).
int RunAgent(const AgentFn& run, const std::string& config_path, Io& io);

// The common ending of install, uninstall and report-test: the error's text
// on io.err and 1, or `success` on io.out and 0 (each with a line end).
int ExitOn(const base::Status& st, std::string_view success, Io& io);

// The download site for `platform` ("linux", "darwin", anything else is
// Windows): the server URL without trailing "/", or the build-time download
// site when that is the build-time app server, followed by "/linux",
// "/macos" or "/windows".
std::string DownloadURL(std::string_view server_url, std::string_view platform);

// Registers and starts the service that runs `executable` with `args`.
using InstallServiceFn = std::function<base::Status(const std::string& executable,
                                                    const std::vector<std::string>& args)>;
// Finds the full path of the running executable.
using ExecutableFn = std::function<base::Result<std::string>()>;

// The full path of this process's executable (base::ExecutablePath):
// "cannot find the agent's executable: <why>" when it cannot be found.
base::Result<std::string> SelfExecutable();

// The install role: protects the settings folder (config::SecureDir), finds
// the executable, then registers and starts the service with the arguments
// "-config" and the absolute settings path, stopping at the first failure.
// Prints "The Velpadro service is installed and started." on success.
CommandFn InstallCommand(InstallServiceFn install_service,
                         ExecutableFn executable = SelfExecutable);

// Cancels a context when one of `signals` (SIGTERM, SIGINT) arrives. On
// POSIX the signals are blocked in the constructing thread, so construct it
// before starting other threads (they inherit the mask); a helper thread
// takes them. The destructor stops the helper and restores what was before.
// On Windows a console run's stop requests stand for them: Ctrl+C,
// Ctrl+Break and the closing of the console (service::ConsoleStop).
class StopOnSignals {
 public:
  StopOnSignals(base::ContextPtr ctx, std::initializer_list<int> signals);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  struct Waiter;  // the platform's part (cmdline_posix.cc, cmdline_windows.cc)
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace app
