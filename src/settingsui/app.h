// The settings window's backend: the App record whose methods the page
// calls, the launch helpers (TabArg, the language rule, the version rule)
// and the texts of the error dialogs. Portable: the window and browser
// shells (window_gtk.cc, browser_posix.cc) only carry messages to and from
// these methods through the dispatch table (dispatch.h).
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appapi/client.h"
#include "base/context.h"
#include "base/error.h"
#include "printing/print.h"
#include "printing/settings.h"
#include "printing/spool.h"
#include "status/snapshot.h"

namespace settingsui {

// Error codes the methods make themselves; the page turns each into a
// sentence.
inline constexpr char kServiceDown[] = "service_down";
inline constexpr char kPrintersUnavailable[] = "printers_unavailable";
inline constexpr char kInvalidSettings[] = "invalid_settings";
inline constexpr char kInvalidPaperSize[] = "invalid_paperSize";
inline constexpr char kNetwork[] = "network";

// The time limit of one app call through the API socket.
inline constexpr std::chrono::seconds kAPITimeout{90};

// What a shell offers the methods once it runs. Both functions may be
// called from any thread; the shell moves the work to its own.
struct ShellHooks {
  // Ends the shell (the window closes, the browser server stops).
  std::function<void()> Quit;
  // Sends an event with arguments to the page ("select-tab", ["queue"]).
  std::function<void(const std::string& event, const boost::json::array& args)> Emit;
};

// What Load gives the page.
struct State {
  std::string Lang;
  appapi::Computer Computer;
  std::vector<appapi::Document> Documents;
  std::vector<printing::Info> Printers;
};
boost::json::object StateToJSON(const State& s);

// One per window process. Fields are set before the shell starts and only
// read afterwards, except the shell's context (set once by Startup) and
// Relaunch (taken once by RestartIfOutdated); methods may run on several
// threads at once.
class App {
 public:
  // App calls through the service's API socket: no token of its own.
  appapi::Client API;
  // Prints test pages in this process.
  printing::Printer Printer;
  // Lists the printers; unset: printing::List.
  std::function<base::Result<std::vector<printing::Info>>()> ListPrinters;
  // Reads the service's state; unset: status::Read on the status socket
  // with a limit of 2 seconds.
  std::function<base::Result<status::Snapshot>()> ReadStatus;
  std::string Lang;     // "en" or "fr"
  std::string Version;  // this executable's version
  std::string ConfigDir;
  std::string InitialTab;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts a new window in place of this one, on the given tab. Unset in a
  // relaunched window.
  void SetRelaunch(std::function<base::Status(const std::string& tab)> fn);

  // The startup hook: from here on the methods use `ctx` and may quit the
  // shell and send events.
  void Startup(base::ContextPtr ctx, ShellHooks hooks);
  // The second-instance hook, with the later launch's arguments (without the
  // program's path). `present` brings the window to the front; the event
  // "select-tab" follows when the arguments name a tab. Nothing happens
  // before Startup.
  void SecondInstance(const std::vector<std::string>& args, const std::function<void()>& present);

  // The bound methods. Errors are the short codes the page knows.
  std::string AgentVersion() const { return Version; }
  std::string StartTab() const { return InitialTab; }
  base::Result<status::Snapshot> AgentStatus() const;
  std::string StartupProblem() const;
  bool RestartIfOutdated(const std::string& service_version, const std::string& tab);
  base::Result<State> Load() const;
  base::Result<appapi::Computer> RenameComputer(const std::string& name) const;
  base::Status TestPrint(const std::string& document_id, const std::string& document_name,
                         const printing::Settings& s) const;
  base::Status PairAgain(const std::string& code) const;
  base::Result<appapi::Document> Save(const std::string& document_id, printing::Settings s) const;

 private:
  // The shell's context, or a context that is never cancelled before Startup.
  base::ContextPtr Ctx() const;
  ShellHooks Hooks() const;

  mutable std::mutex mu_;
  base::ContextPtr ctx_;                                      // guarded by mu_
  ShellHooks hooks_;                                          // guarded by mu_
  std::function<base::Status(const std::string&)> relaunch_;  // guarded by mu_
};

// The tab a launch's arguments name ("-tab x", "--tab x", "-tab=x",
// "--tab=x"; the first match decides), or "" when none does.
std::string TabArg(const std::vector<std::string>& args);

// "fr" when the first non-empty of LANGUAGE (its first ':'-separated entry),
// LC_ALL, LC_MESSAGES and LANG begins with "fr" in any letter case, else
// "en". `getenv` is the environment lookup (null for an unset variable).
std::string WindowsLang(const std::function<const char*(const char*)>& getenv);
// The user's language: on Linux by the rule above; on Windows the first of
// the user's preferred interface languages ("fr" when it begins with "fr").
std::string WindowsLang();

// "linux" or "windows": the platform this build runs on.
std::string_view ThisPlatform();

// The window's title in the language.
std::string WindowTitle(std::string_view lang);

// The error dialog's title and text for a startup failure code ("sumatra",
// "window"; any other code gives the "unknown" text), in the language
// (English for any language without texts). `platform` "windows" names
// SumatraPDF and Windows in the "sumatra" and "window" texts, "linux" the lp
// command and the desktop.
std::pair<std::string, std::string> StartupMessage(std::string_view lang, std::string_view code,
                                                   std::string_view platform = ThisPlatform());

}  // namespace settingsui
