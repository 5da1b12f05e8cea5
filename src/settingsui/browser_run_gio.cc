#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/files.h"
#include "settingsui/browser.h"
#include "settingsui/instance_gio.h"
#include "settingsui/run.h"

namespace settingsui {

namespace {

// Prints the page's address and, when a display is set, opens it in the
// browser (a failure is only logged). The browser is given a private file
// that leads to the address rather than the address: a command line
// (xdg-open's, the browser's) is readable by every local user, who could
// spend the launch code before the browser does.
void Show(const std::string& url, const base::Logger& log,
          std::optional<base::ScopedTempDir>& launch_dir) {
  std::cout << "Settings page: " << url << std::endl;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return;
  auto open = [&]() -> base::Status {
    if (!launch_dir) {
      auto dir = base::ScopedTempDir::Make("velpadro-settings-");
      if (!dir) return base::Fail(dir.error());
      launch_dir.emplace(std::move(*dir));
    }
    static int launches = 0;
    std::string file = *launch_dir / fmt::format("open-{}.html", ++launches);
    std::string html = fmt::format(
        "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url={}\">"
        "<title>Velpadro</title>\n",
        url);
    if (auto st = base::WriteFileAtomic(file, html, base::kPrivateFile); !st) return st;
    return OpenFile(file);
  };
  if (auto st = open(); !st)
    log.Warn("The settings page could not be opened in a browser", {{"error", st.error()}});
}

}  // namespace

base::Status RunBrowser(App& app, const std::vector<std::string>& args, const base::Logger& log) {
  std::unique_ptr<BrowserServer> server;
  // The launch files handed to the browser; removed when the run ends.
  std::optional<base::ScopedTempDir> launch_dir;
  // The methods' context; ends with the run so that calls under way stop.
  base::ContextPtr ctx = base::Context::Background()->Child();
  InstanceHooks hooks;
  hooks.Make = [](GApplicationFlags flags) {
    return G_APPLICATION(g_application_new(kApplicationID, flags));
  };
  hooks.Primary = [&](GApplication* gapp) -> base::Status {
    auto s = BrowserServer::Start(app, {});
    if (!s) return base::Fail(s.error());
    server = std::move(*s);
    BrowserServer* srv = server.get();
    app.Startup(ctx, ShellHooks{
                         .Quit = [gapp] { QuitFromAnyThread(gapp); },
                         .Emit = [srv](const std::string& event,
                                       const boost::json::array& a) { srv->Emit(event, a); },
                     });
    Show(server->URL(), log, launch_dir);
    g_application_hold(gapp);
    return base::Ok();
  };
  hooks.Later = [&](const std::vector<std::string>& later) {
    // With a page open, it follows the launch's tab; with none, the launch
    // opens the page again, under a launch code of its own (the first one
    // was spent by the first browser).
    app.SecondInstance(later, [&] {
      if (server == nullptr || server->StreamCount() > 0) return;
      auto url = server->NewLaunchURL();
      if (!url) {
        log.Warn("No new address for the settings page", {{"error", url.error()}});
        return;
      }
      Show(*url, log, launch_dir);
    });
  };
  auto st = RunInstance(args, hooks, log);
  ctx->Cancel();
  server.reset();
  return st;
}

}  // namespace settingsui
