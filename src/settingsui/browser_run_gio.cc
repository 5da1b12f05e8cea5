#include <cstdlib>
#include <iostream>

#include "settingsui/browser.h"
#include "settingsui/instance_gio.h"
#include "settingsui/run.h"

namespace settingsui {

namespace {

// Prints the page's address and opens it in the browser when a display is
// set (a failure is only logged).
void Show(const std::string& url, const base::Logger& log) {
  std::cout << "Settings page: " << url << std::endl;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0')) {
    if (auto st = OpenURL(url); !st)
      log.Warn("The settings page could not be opened in a browser", {{"error", st.error()}});
  }
}

}  // namespace

base::Status RunBrowser(App& app, const std::vector<std::string>& args, const base::Logger& log) {
  std::unique_ptr<BrowserServer> server;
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
    Show(server->URL(), log);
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
      Show(*url, log);
    });
  };
  auto st = RunInstance(args, hooks, log);
  ctx->Cancel();
  server.reset();
  return st;
}

}  // namespace settingsui
