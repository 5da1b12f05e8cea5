/*
 * Builds the full command table of this build. It starts from DefaultCommands() and replaces each
 * entry with a lambda that calls the agent, pairing, desktop, service, guard or report-test code.
 * Every named role takes the parsed Invocation and the Io streams and returns the exit code.
 */
#include "app/commands.h"

#include <unistd.h>

#include "app/agent.h"
#include "app/desktop.h"
#include "app/guard.h"
#include "app/reporttest.h"
#include "appapi/pairing.h"
#include "base/log.h"
#include "service/control.h"

namespace app {

Commands AgentCommands() {
  Commands c = DefaultCommands();
  c.RunAgent = [](const base::ContextPtr& ctx, const std::string& config_path, bool console) {
    Agent agent(config_path, console);
    return agent.Run(ctx);
  };
  c.Named["pair"] = [](const Invocation& inv, Io& io) {
    // The pairing code is the first positional argument. With none given, an empty code is passed
    // on to RunPair.
    std::string code = inv.Args.empty() ? std::string() : inv.Args.front();
    return appapi::RunPair(inv.ConfigPath, inv.ServerURL, code, io.Out, io.Err);
  };
  c.Named["check-pairing"] = [](const Invocation& inv, Io& io) {
    return appapi::CheckPairing(inv.ConfigPath, io.Err);
  };
  // The desktop roles live in a program of their own (see desktop.h), so
  // that the service never loads the desktop libraries.
  c.Named["settings"] = RunDesktopRole;
  c.Named["tray"] = RunDesktopRole;
  c.Named["install"] = InstallCommand(service::Install);
  c.Named["uninstall"] = [](const Invocation&, Io& io) {
    return ExitOn(service::Uninstall(), "The Velpadro service is removed.", io);
  };
  c.Named["guard"] = [](const Invocation& inv, Io& io) {
    // Flushes anything already buffered in Out before the guard runs.
    io.Out.flush();
    return RunGuard(inv.ConfigPath);
  };
  c.Named["report-test"] = [](const Invocation& inv, Io& io) {
    io.Out.flush();
    auto st =
        ReportTest(inv.ConfigPath, std::make_shared<base::StdStreamSink>(base::StdStream::kOut));
    return ExitOn(st, "A test error was sent to Sentry (velpadro-agent). Check that it arrived.",
                  io);
  };
  return c;
}

}  // namespace app
