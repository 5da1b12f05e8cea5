#include "app/commands.h"

#include <unistd.h>

#include "app/agent.h"
#include "appapi/pairing.h"
#include "base/log.h"
#include "errreport/reporttest.h"
#include "service/control.h"
#include "settingsui/run.h"
#include "tray/tray.h"
#include "update/guard.h"

namespace app {

Commands AgentCommands() {
  Commands c = DefaultCommands();
  c.runAgent = [](const base::ContextPtr& ctx, const std::string& config_path, bool console) {
    Agent agent(config_path, console);
    return agent.Run(ctx);
  };
  c.named["pair"] = [](const Invocation& inv, Io& io) {
    std::string code = inv.args.empty() ? std::string() : inv.args.front();
    return appapi::runPair(inv.configPath, inv.serverURL, code, io.out, io.err);
  };
  c.named["check-pairing"] = [](const Invocation& inv, Io& io) {
    return appapi::checkPairing(inv.configPath, io.err);
  };
  c.named["settings"] = [](const Invocation& inv, Io&) {
    settingsui::RunOptions o{.ConfigPath = inv.configPath,
                             .Tab = inv.tab,
                             .Restarted = inv.restarted,
                             .Browser = inv.browser};
    // What a later launch hands to the first one: its tab, as flags.
    o.Args = {"settings", "-tab", inv.tab};
    o.Args.insert(o.Args.end(), inv.args.begin(), inv.args.end());
    return settingsui::RunSettings(o);
  };
  c.named["tray"] = [](const Invocation& inv, Io& io) {
    io.out.flush();
    return tray::RunTray(inv.configPath);
  };
  c.named["install"] = InstallCommand(service::Install);
  c.named["uninstall"] = [](const Invocation&, Io& io) {
    return ExitOn(service::Uninstall(), "The Velpadro service is removed.", io);
  };
  c.named["guard"] = [](const Invocation& inv, Io& io) {
    io.out.flush();
    return update::RunGuard(inv.configPath);
  };
  c.named["report-test"] = [](const Invocation& inv, Io& io) {
    io.out.flush();
    auto st = errreport::ReportTest(inv.configPath, std::make_shared<base::FdSink>(STDOUT_FILENO));
    return ExitOn(st, "A test error was sent to Sentry (velpadro-agent). Check that it arrived.",
                  io);
  };
  return c;
}

}  // namespace app
