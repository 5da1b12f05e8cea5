/*
 * Parses velpadro-agent's command line into an Invocation, picks the role from a Commands table
 * and runs it. Main chains ParseCommandLine and Dispatch: parsing either yields an Invocation or
 * an exit code already decided by -h or a flag error. With no command, RunAgent runs the agent
 * under systemd or in a console stopped by signals. StopOnSignals turns SIGTERM/SIGINT into
 * cancelling a context.
 */
#include "app/cmdline.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "buildinfo.h"
#include "config/config.h"
#include "service/run.h"

namespace app {

namespace {

// One flag of the command line; `text` or `flag` receives its value.
struct FlagDef {
  std::string_view Name;
  std::string_view Help;
  // Exactly one of Text and Flag is set: Text for a flag that takes a value, Flag for a switch.
  std::string* Text = nullptr;
  bool* Flag = nullptr;
};

// isFlag: a non-empty argument that begins with "-".
bool IsFlag(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

// The switch values accepted after "=".
std::optional<bool> ParseBool(std::string_view v) {
  // Only these exact spellings are accepted. "yes" or "on" gives nullopt, which ParseFlags turns
  // into an invalid-boolean error.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

struct HelpAsked {};

// Reads flags from the front of `args`; the rest are positional. Returns
// HelpAsked for -h/-help, an error for a bad flag, else the positionals.
std::variant<std::vector<std::string>, HelpAsked, base::Error> ParseFlags(
    std::span<const std::string> args, std::span<const FlagDef> defs) {
  // i counts the arguments consumed as flags. Everything from i on is returned as positionals.
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and stays positional.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    // "---x", "-=x" and "--=x" are rejected rather than read as names.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Errorf("bad flag syntax: {}", s);
    }
    ++i;
    std::optional<std::string_view> value;
    // "-config=a=b" splits at the first '=', so the name is "config" and the value is "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    // The loop does not stop at the first match, so if two entries had the same name, the last one
    // would win.
    for (const auto& d : defs) {
      if (d.Name == name) def = &d;
    }
    if (def == nullptr) {
      // -h and -help are recognised only when the table defines no flag of that name.
      if (name == "h" || name == "help") return HelpAsked{};
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    if (def->Flag != nullptr) {
      // A bare switch means true. "-browser false" does not consume "false", which becomes a
      // positional argument.
      if (!value) {
        *def->Flag = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b)
        return base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(*value),
                            name);
      *def->Flag = *b;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      // The next argument is taken as the value even if it starts with '-'. For example, "-tab -x"
      // sets Tab to "-x".
      value = args[i++];
    }
    *def->Text = std::string(*value);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// The flag table, bound to the fields of `inv`.
std::vector<FlagDef> FlagDefs(Invocation& inv) {
  // The pointers point into `inv`, so the returned table is valid only while that Invocation
  // lives.
  return {
      {"browser", "settings: serve the page to a browser on 127.0.0.1 instead of a window", nullptr,
       &inv.Browser},
      {"config", "agent settings file", &inv.ConfigPath, nullptr},
      {"restarted", "settings: opened again by the window it replaces", nullptr, &inv.Restarted},
      {"server", "pair: the app's address (default: the settings file's, else production)",
       &inv.ServerURL, nullptr},
      {"tab", "settings: the tab to open (queue, general)", &inv.Tab, nullptr},
  };
}

// What answers for a role that this build does not carry.
CommandFn NotBuilt(std::string sentence) {
  return [sentence = std::move(sentence)](const Invocation&, Io& io) {
    io.Err << sentence << "\n";
    return 1;
  };
}

}  // namespace

std::string Usage(std::string_view default_config) {
  // A throwaway Invocation gives the table its pointers. Only ConfigPath is filled, so only
  // -config shows a default.
  Invocation scratch;
  scratch.ConfigPath = std::string(default_config);
  std::string out =
      "Usage: velpadro-agent [command] [flags] [arguments]\n"
      "\n"
      "Commands: pair, settings, tray, install, uninstall, guard, report-test,\n"
      "check-pairing; none runs the agent.\n"
      "\n"
      "Flags:\n";
  for (const auto& d : FlagDefs(scratch)) {
    out += fmt::format("  -{}{}\n", d.Name, d.Text != nullptr ? " text" : "");
    out += fmt::format("        {}", d.Help);
    // Switches and empty text fields get no "(default ...)" suffix.
    if (d.Text != nullptr && !d.Text->empty())
      out += fmt::format(" (default {})", base::Quote(*d.Text));
    out += "\n";
  }
  return out;
}

std::variant<Invocation, int> ParseCommandLine(std::span<const std::string> args,
                                               std::string_view default_config, Io& io) {
  Invocation inv;
  // An empty first argument is not a flag, so it becomes Command "" and is dropped. That empty
  // command then runs the agent.
  if (!args.empty() && !IsFlag(args.front())) {
    inv.Command = args.front();
    args = args.subspan(1);
  }
  inv.ConfigPath = std::string(default_config);
  auto defs = FlagDefs(inv);
  auto parsed = ParseFlags(args, defs);
  if (std::holds_alternative<HelpAsked>(parsed)) {
    io.Err << Usage(default_config);
    return 0;
  }
  if (auto* err = std::get_if<base::Error>(&parsed)) {
    io.Err << err->Message() << "\n" << Usage(default_config);
    return 2;
  }
  inv.Args = std::move(std::get<std::vector<std::string>>(parsed));
  // If AbsPath fails, the path stays as given.
  if (auto abs = base::AbsPath(inv.ConfigPath)) inv.ConfigPath = *abs;
  return inv;
}

Commands DefaultCommands() {
  // RunAgent is left empty, so running with no command prints "the agent is not available in this
  // build" and exits 1.
  Commands c;
  c.Named = {
      {"pair", NotBuilt("pairing is not available in this build")},
      {"settings", NotBuilt("the settings window is not available in this build")},
      {"tray", NotBuilt("the tray icon is not available in this build")},
      {"install", NotBuilt("installing the service is not available in this build")},
      {"uninstall", NotBuilt("removing the service is not available in this build")},
      {"guard", NotBuilt("the update guard is not available in this build")},
      {"report-test", NotBuilt("error reports are not available in this build")},
      {"check-pairing", NotBuilt("checking the pairing is not available in this build")},
  };
  return c;
}

int Dispatch(const Invocation& inv, const Commands& commands, Io& io) {
  if (inv.Command.empty()) {
    if (!commands.RunAgent) {
      io.Err << "the agent is not available in this build\n";
      return 1;
    }
    return RunAgent(commands.RunAgent, inv.ConfigPath, io);
  }
  auto it = commands.Named.find(inv.Command);
  // An entry whose function is empty counts as unknown, the same as a missing name. Both exit 2.
  if (it == commands.Named.end() || !it->second) {
    io.Err << fmt::format(
        "Unknown command {}. Commands: pair, settings, tray, install, uninstall (or none to run "
        "the agent).\n",
        base::Quote(inv.Command));
    return 2;
  }
  return it->second(inv, io);
}

int Main(std::span<const std::string> args, const Commands& commands, Io& io) {
  auto parsed = ParseCommandLine(args, config::DefaultPath(), io);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  return Dispatch(std::get<Invocation>(parsed), commands, io);
}

int RunAgent(const AgentFn& run, const std::string& config_path, Io& io) {
  (void)io;  // the agent logs its own failure
  if (service::IsService()) {
    // systemd: READY=1 once the run starts, STOPPING=1 and at most 15 s of
    // waiting on SIGTERM, exit 1 when the agent ended by itself with an
    // error so that Restart=on-failure brings it back.
    return service::RunAsService([&](base::ContextPtr ctx, std::function<void()> ready) {
      // The service manager is told the agent is ready before the run starts, not after it has
      // connected.
      ready();
      return run(ctx, config_path, false);
    });
  }
  auto ctx = base::Context::Background()->Child();
  base::Status st;
  {
    // Scoped so the signal waiter is joined and the old mask restored before the context is
    // cancelled.
    StopOnSignals stop(ctx, {SIGTERM, SIGINT});
    st = run(ctx, config_path, true);
  }
  // Cancels the context after the run returns, ending anything else tied to it.
  ctx->Cancel();
  return st ? 0 : 1;
}

int ExitOn(const base::Status& st, std::string_view success, Io& io) {
  if (!st) {
    io.Err << st.error().Message() << "\n";
    return 1;
  }
  io.Out << success << "\n";
  return 0;
}

std::string DownloadURL(std::string_view server_url, std::string_view platform) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  std::string base(trim(server_url));
  // A server URL equal to the build-time app server, with or without trailing slashes, is replaced
  // by the download site. For example, "U//" with "darwin" becomes "U/macos".
  if (base == trim(buildinfo::kDefaultServerURL)) base = buildinfo::kDownloadURL;
  if (platform == "linux") return base + "/linux";
  if (platform == "darwin") return base + "/macos";
  return base + "/windows";
}

base::Result<std::string> SelfExecutable() {
  auto path = base::ExecutablePath();
  if (!path)
    return base::Fail(base::Error::Wrap("cannot find the agent's executable", path.error()));
  return path;
}

CommandFn InstallCommand(InstallServiceFn install_service, ExecutableFn executable) {
  return [install_service = std::move(install_service), executable = std::move(executable)](
             const Invocation& inv, Io& io) {
    // Runs the steps in order and returns the first failure. The service is registered only after
    // the folder and the file are secured.
    auto steps = [&]() -> base::Status {
      if (auto st = config::SecureDir(base::DirName(inv.ConfigPath)); !st) return st;
      if (auto st = config::SecureFile(inv.ConfigPath); !st) return st;
      auto exe = executable();
      if (!exe) return base::Fail(exe.error());
      return install_service(*exe, {"-config", inv.ConfigPath});
    };
    return ExitOn(steps(), "The Velpadro service is installed and started.", io);
  };
}

StopOnSignals::StopOnSignals(base::ContextPtr ctx, std::initializer_list<int> signals) {
  sigemptyset(&set_);
  for (int s : signals) sigaddset(&set_, s);
  // Done before the helper thread starts, so the helper inherits the mask. The signals stay
  // pending for sigtimedwait instead of going to their default action.
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  waiter_ = std::jthread([this, ctx = std::move(ctx)](std::stop_token stop) {
    // Polls with a short wait so that the destructor can end this thread
    // without sending it a signal of its own.
    const timespec wait{0, 100'000'000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set_, nullptr, &wait);
      // On timeout sigtimedwait returns -1, which is skipped. Each signal taken cancels the
      // context with "stopped by signal <abbreviation>".
      if (sig > 0) {
        ctx->Cancel(
            base::Errorf("stopped by signal {}", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?"));
      }
    }
  });
}

StopOnSignals::~StopOnSignals() {
  // The helper is joined before the mask is restored, so no signal is taken after the destructor
  // returns.
  waiter_.request_stop();
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace app
