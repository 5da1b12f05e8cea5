#include "settingsui/run.h"

#include "apiproxy/transport.h"
#include "base/files.h"
#include "base/process.h"
#include "buildinfo.h"
#include "config/config.h"
#include "printing/print.h"

namespace settingsui {

int RunSettings(const RunOptions& opts) {
  base::Logger log(std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{
      std::make_shared<base::StdStreamSink>(base::StdStream::kOut)}));
  auto fail = [&](const std::string& code, std::string_view msg, const base::Error& cause) {
    log.Error(msg, {{"error", cause}});
    ShowStartupError(code);
    return 1;
  };

  // Lenient: a missing or damaged file still opens the window, which then
  // tells why the service does not run.
  config::Config cfg = config::LoadOrEmpty(opts.ConfigPath);
  auto sumatra = printing::FindSumatra(cfg.SumatraPath);
  if (!sumatra)
    return fail("sumatra", "The printer settings window cannot print: SumatraPDF is missing.",
                sumatra.error());

  App app;
  app.API.BaseURL = apiproxy::kServiceBaseURL;
  app.API.HTTP = apiproxy::Transport{.Timeout = kAPITimeout}.Func();
  app.Printer.SumatraPath = *sumatra;
  app.Printer.DevCopyFolder = cfg.DevCopyFolder;
  app.Lang = WindowsLang();
  app.Version = buildinfo::kVersion;
  app.ConfigDir = base::DirName(opts.ConfigPath);
  app.InitialTab = opts.Tab;
  // Browser mode never relaunches: the new process would serve the page at
  // another address, which the open browser tab cannot follow.
  // The path is read once at start, so that a relaunch after an update
  // starts the new file.
  std::string exe = base::ExecutablePath().value_or("");
  if (!exe.empty() && !opts.Restarted && !opts.Browser) {
    app.SetRelaunch([exe, config = opts.ConfigPath](const std::string& tab) {
      return base::StartDetached(exe, {"settings", "-config", config, "-tab", tab, "-restarted"});
    });
  }

  auto st = opts.Browser ? RunBrowser(app, opts.Args, log)
                         : RunWindow(app, opts.Args, opts.Restarted, log);
  if (!st) return fail("window", "The printer settings window cannot open", st.error());
  return 0;
}

}  // namespace settingsui
