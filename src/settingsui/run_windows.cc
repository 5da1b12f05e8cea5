// The settings window on Windows: browser mode shown in an app window of
// Microsoft Edge (msedge --app=URL: one window, no tabs, no address bar)
// when Edge is installed, else in the default browser. The process serves
// the page until the page is closed (its event stream gone), as a window's
// process ends with its window.
//
// Follow-up: a WebView2 shell would plug in here, as a RunWindow that hosts
// the embedded page in a WebView2 control and carries the page's calls to
// Call() of dispatch.h and the App's events to the page, exactly as
// window_gtk.cc does with WebKitGTK; the page, the App and the dispatch
// table stay as they are. It is not built: the WebView2 SDK is not packaged
// for mingw-w64.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/process.h"
#include "base/scope.h"
#include "base/utf16.h"
#include "settingsui/browser.h"
#include "settingsui/edge_windows.h"
#include "settingsui/instance_windows.h"
#include "settingsui/run.h"

namespace settingsui {

namespace {

// How long the page may be away (a reload) before the process ends, and how
// long a launch may take to bring a browser up and connect.
constexpr std::chrono::seconds kPageGone{10};
constexpr std::chrono::minutes kFirstPage{2};
// How long a relaunched window waits for the window it replaces to end.
constexpr std::chrono::seconds kReplaceWait{15};

// The page's title (index.html's <title>): Edge's app window bears it alone,
// a browser window with the page in its front tab as "TITLE - Browser".
constexpr wchar_t kPageTitle[] = L"Velpadro";

// Brings the visible top-level windows that show the page to the front:
// un-minimised, on top for a moment, then in the foreground (allowed when
// the later launch gave way, see instance_windows.cc). Without a window
// found, nothing happens.
void PresentPage() {
  EnumWindows(
      [](HWND w, LPARAM) -> BOOL {
        if (!IsWindowVisible(w) || GetWindow(w, GW_OWNER) != nullptr) return TRUE;
        wchar_t title[256] = {};
        int n = GetWindowTextW(w, title, 256);
        std::wstring_view t(title, n > 0 ? static_cast<size_t>(n) : 0);
        std::wstring_view want(kPageTitle);
        if (t != want && !(t.starts_with(want) && t.substr(want.size()).starts_with(L" - ")))
          return TRUE;
        if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
        SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        SetForegroundWindow(w);
        return TRUE;
      },
      0);
}

// Opens `url` in Edge's app window when `app_window` and Edge is there,
// else in the default browser.
base::Status Show(const std::string& url, bool app_window, const base::Logger& log) {
  // For tests and a look by hand, as on Linux.
  std::cout << "Settings page: " << url << std::endl;
  if (app_window) {
    if (auto edge = FindEdge(); !edge.empty()) {
      auto st = base::StartDetached(edge, {"--app=" + url});
      if (st) return st;
      log.Warn("Edge did not start; the default browser opens the page", {{"error", st.error()}});
    }
  }
  return OpenURL(url);
}

base::Status Run(App& app, const std::vector<std::string>& args, bool replace, bool app_window,
                 const base::Logger& log) {
  std::unique_ptr<BrowserServer> server;
  // The methods' context; ends with the run so that calls under way stop.
  base::ContextPtr ctx = base::Context::Background()->Child();
  // Whether the process is ending, decided under `gate`, which every later
  // launch also takes: a launch either comes before the decision (and
  // counts against it) or finds the process ending and is not taken.
  std::mutex gate;
  bool ending = false;
  WindowsInstanceHooks hooks;
  hooks.Primary = [&]() -> base::Status {
    // However this ends, later launches are no longer taken.
    base::ScopeExit end([&] {
      std::lock_guard lock(gate);
      ending = true;
    });
    auto s = BrowserServer::Start(app, {});
    if (!s) return base::Fail(s.error());
    server = std::move(*s);
    BrowserServer* srv = server.get();
    app.Startup(ctx, ShellHooks{
                         // The page of a window that gives way closes itself.
                         .Quit =
                             [srv] {
                               srv->Emit("close", {});
                               srv->StopWaiting();
                             },
                         .Emit = [srv](const std::string& event,
                                       const boost::json::array& a) { srv->Emit(event, a); },
                     });
    if (auto st = Show(server->URL(), app_window, log); !st) return st;
    for (uint64_t at = 0; server->WaitUntilPageGone(kPageGone, kFirstPage, &at);) {
      std::lock_guard lock(gate);
      if (server->Changes() != at) continue;  // a launch came meanwhile
      ending = true;                          // decided under the same hold of `gate`
      log.Info("The settings page was closed");
      break;
    }
    return base::Ok();
  };
  hooks.Later = [&](const std::vector<std::string>& later) {
    std::lock_guard lock(gate);
    if (ending) return false;
    // With a page open, it follows the launch's tab; with none, the launch
    // opens the page again, under a launch code of its own (the first one
    // was spent by the first browser).
    app.SecondInstance(later, [&] {
      if (server == nullptr) return;
      if (server->StreamCount() > 0) {
        PresentPage();
        return;
      }
      auto url = server->NewLaunchURL();
      if (!url) {
        log.Warn("No new address for the settings page", {{"error", url.error()}});
        return;
      }
      if (auto st = Show(*url, app_window, log); !st)
        log.Warn("The settings page could not be opened again", {{"error", st.error()}});
    });
    return true;
  };
  WindowsInstanceOptions opts;
  if (replace) opts.Replace = kReplaceWait;
  auto st = RunWindowsInstance(args, hooks, opts);
  ctx->Cancel();
  server.reset();
  return st;
}

// The test hook of the dialogs: VELPADRO_DIALOG_FILE names a file that
// receives each dialog's title and text instead of a message box.
bool WriteDialogFile(const std::string& title, const std::string& text) {
  const wchar_t* path = _wgetenv(L"VELPADRO_DIALOG_FILE");
  if (path == nullptr || *path == L'\0') return false;
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << title << "\n" << text << "\n";
  return true;
}

// A system message box (no owner window), or nothing for a text with a
// zero character.
void ShowMessage(const std::string& title, const std::string& text) {
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return;
  if (WriteDialogFile(title, text)) return;
  std::wstring t = base::WideFromUtf8(title);
  std::wstring x = base::WideFromUtf8(text);
  MessageBoxW(nullptr, x.c_str(), t.c_str(), MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace

base::Status RunWindow(App& app, const std::vector<std::string>& args, bool replace,
                       const base::Logger& log) {
  return Run(app, args, replace, /*app_window=*/true, log);
}

base::Status RunBrowser(App& app, const std::vector<std::string>& args, const base::Logger& log) {
  return Run(app, args, /*replace=*/false, /*app_window=*/false, log);
}

base::Status OpenURL(const std::string& address) {
  // Only web addresses: a page must not make this process open files or
  // other programs' schemes.
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    return base::Fail(base::Error("not a web address"));
  std::wstring w = base::WideFromUtf8(address);
  // Some protocol handlers are COM objects: the calling thread needs COM.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  // ShellExecuteW gives a value above 32 on success, else an error number.
  if (r <= 32) return base::Failf("ShellExecute {}: error {}", address, static_cast<long long>(r));
  return base::Ok();
}

void ShowStartupError(const std::string& code) {
  auto [title, text] = StartupMessage(WindowsLang(), code);
  ShowMessage(title, text);
}

}  // namespace settingsui
