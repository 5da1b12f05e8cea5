/*
 * Implements the settings window's backend. Each bound method checks its input locally, then calls
 * the app through API or prints through Printer, and turns any failure into one short code string
 * the page understands. The shell's context, its hooks and the one-shot relaunch function are
 * shared state under mu_. Startup installs the context and hooks; until it runs, Ctx falls back to
 * the background context and SecondInstance does nothing. RestartIfOutdated takes the relaunch
 * function for itself and may then quit the shell. The free functions pick the tab from launch
 * arguments, the language from environment variables, and startup dialog texts from fixed
 * per-language tables.
 */
#include "settingsui/app.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/version.h"
#include "status/socket.h"
#include "status/startup_error.h"

namespace settingsui {

namespace bj = boost::json;

// Keys are inserted in the order lang, computer, documents, printers, and a boost::json object
// keeps insertion order; the tests check that order.
boost::json::object StateToJSON(const State& s) {
  bj::object o;
  o["lang"] = s.Lang;
  o["computer"] = appapi::ComputerToJSON(s.Computer);
  bj::array docs;
  for (const auto& d : s.Documents) docs.push_back(appapi::DocumentToJSON(d));
  o["documents"] = std::move(docs);
  bj::array printers;
  for (const auto& p : s.Printers) printers.push_back(printing::InfoToJSON(p));
  o["printers"] = std::move(printers);
  return o;
}

// Replaces any earlier relaunch function under the lock, because RestartIfOutdated may read and
// clear it from another thread.
void App::SetRelaunch(std::function<base::Status(const std::string& tab)> fn) {
  std::lock_guard lock(mu_);
  relaunch_ = std::move(fn);
}

// Stores the context and the hooks under one lock, so a reader never finds one set without the
// other.
void App::Startup(base::ContextPtr ctx, ShellHooks hooks) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
  hooks_ = std::move(hooks);
}

// Before Startup ctx_ is null, so early calls still run on the background context, just without
// the shell's cancellation.
base::ContextPtr App::Ctx() const {
  std::lock_guard lock(mu_);
  if (ctx_) return ctx_;
  return base::Context::Background();
}

// Returns a copy, so callers can invoke the hooks without holding mu_.
ShellHooks App::Hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

// The hooks are copied under the lock and called after it is released, so an Emit that calls back
// into App cannot block on the non-recursive mu_.
void App::SecondInstance(const std::vector<std::string>& args,
                         const std::function<void()>& present) {
  ShellHooks h;
  {
    std::lock_guard lock(mu_);
    // Before Startup there is no shell to bring forward or to send events to, so the later launch
    // is ignored.
    if (!ctx_) return;
    h = hooks_;
  }
  if (present) present();
  // Example: args {"--tab", "queue"} give "queue", and the page receives "select-tab" with
  // ["queue"]; args naming no tab only present the window.
  std::string tab = TabArg(args);
  if (!tab.empty() && h.Emit) h.Emit("select-tab", bj::array{bj::value(tab)});
}

// ReadStatus, when set, replaces the default socket read; the tests point it at their own socket.
// Any failed read, whatever its cause, becomes kServiceDown.
base::Result<status::Snapshot> App::AgentStatus() const {
  auto snap = ReadStatus ? ReadStatus() : status::Read(status::kReadLimit);
  if (!snap) return base::Fail(base::Error(kServiceDown));
  return snap;
}

// Without a config directory there is nowhere to look, so "" means no known startup problem.
std::string App::StartupProblem() const {
  if (ConfigDir.empty()) return "";
  return status::ReadStartupError(ConfigDir);
}

// Returns true only when a relaunch function was set, service_version is newer than Version, and
// the relaunch succeeded.
bool App::RestartIfOutdated(const std::string& service_version, const std::string& tab) {
  std::function<base::Status(const std::string&)> relaunch;
  bool quit_after = false;
  ShellHooks h;
  {
    std::lock_guard lock(mu_);
    // With no relaunch function (already taken, or never set) or no newer service version, nothing
    // is taken and the function stays for a later call.
    if (!relaunch_ || !base::Newer(service_version, Version)) return false;
    // Taken and cleared at once: a window relaunches at most once.
    relaunch = std::move(relaunch_);
    relaunch_ = nullptr;
    // Quitting only applies once a shell has started; before Startup there is nothing to end.
    quit_after = ctx_ != nullptr;
    h = hooks_;
  }
  // On failure the function has already been cleared, so later calls also return false and never
  // retry.
  if (!relaunch(tab)) return false;
  // The shell quits only after the new window has started, so the user is not left without one.
  if (quit_after && h.Quit) h.Quit();
  return true;
}

namespace {

// The code of a failed app call: the app's own, else "network".
std::string AppCode(const appapi::Error& err) {
  return err.Code.empty() ? std::string(kNetwork) : err.Code;
}

}  // namespace

// Printers are listed before the app is called, so a listing failure returns kPrintersUnavailable
// without sending any request. An empty Lang reads as "en".
base::Result<State> App::Load() const {
  State st;
  st.Lang = Lang.empty() ? "en" : Lang;
  auto printers = ListPrinters ? ListPrinters() : printing::List();
  if (!printers) return base::Fail(base::Error(kPrintersUnavailable));
  st.Printers = std::move(*printers);
  auto docs = API.Documents(Ctx());
  // Example: a 409 answer carrying {"error":"name_taken"} yields "name_taken". An error with an
  // empty code yields "network".
  if (!docs) return base::Fail(base::Error(AppCode(docs.error())));
  st.Computer = std::move(docs->Computer);
  st.Documents = std::move(docs->Documents);
  return st;
}

base::Result<appapi::Computer> App::RenameComputer(const std::string& name) const {
  auto c = API.RenameComputer(Ctx(), name);
  if (!c) return base::Fail(base::Error(AppCode(c.error())));
  return std::move(*c);
}

// An empty paper size is allowed here and is sent to the app empty. A paper size that is given
// must pass RequirePaperSize, else kInvalidPaperSize.
base::Status App::TestPrint(const std::string& document_id, const std::string& document_name,
                            const printing::Settings& s) const {
  if (!s.Validate()) return base::Fail(base::Error(kInvalidSettings));
  if (!s.PaperSize.empty() && !s.RequirePaperSize())
    return base::Fail(base::Error(kInvalidPaperSize));
  // Fetched once, so the app call and the print share one context.
  auto ctx = this->Ctx();
  auto page =
      API.TestPDF(ctx, document_id, printing::Paper{s.PaperSize, s.PaperWidth, s.PaperHeight});
  if (!page) {
    std::string code =
        page.error().Code.empty() ? std::string(kNetwork) : appapi::WindowCode(page.error());
    return base::Fail(base::Error(code));
  }
  // The job name is built from the document's name, the order the app returned with the page, and
  // "test".
  std::string job = printing::JobName({document_name, page->Order, "test"});
  auto printed = Printer.Print(ctx, page->PDF, s, job);
  // Printer failures are mapped by printing::FailureCode; in the tests a printer that is not
  // listed gives "printer_not_found".
  if (!printed) return base::Fail(base::Error(printing::FailureCode(printed.error())));
  return base::Ok();
}

base::Status App::PairAgain(const std::string& code) const {
  auto st = API.PairThroughService(Ctx(), code);
  if (!st) return base::Fail(base::Error(AppCode(st.error())));
  return base::Ok();
}

// Unlike TestPrint, Save requires a usable paper size even when none is given. Copies of zero or
// less pass the checks and are sent as 1.
base::Result<appapi::Document> App::Save(const std::string& document_id,
                                         printing::Settings s) const {
  if (!s.Validate()) return base::Fail(base::Error(kInvalidSettings));
  if (!s.RequirePaperSize()) return base::Fail(base::Error(kInvalidPaperSize));
  if (s.Copies <= 0) s.Copies = 1;
  auto d = API.SavePrinter(Ctx(), document_id, s);
  if (!d) return base::Fail(base::Error(AppCode(d.error())));
  return std::move(*d);
}

// Scans left to right and returns the first match. A bare "-tab" or "--tab" as the last argument
// has no value and is skipped. Example: {"x", "-tab=queue", "--tab", "docs"} gives "queue".
std::string TabArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-tab" || a == "--tab") && i + 1 < args.size()) return args[i + 1];
    if (a.starts_with("-tab=")) return a.substr(5);
    if (a.starts_with("--tab=")) return a.substr(6);
  }
  return "";
}

std::string WindowsLang(const std::function<const char*(const char*)>& getenv) {
  std::string found;
  // Precedence runs LANGUAGE, LC_ALL, LC_MESSAGES, LANG; an unset or empty variable is skipped.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') continue;
    found = v;
    // LANGUAGE is a colon-separated list and only its first entry counts, so "en:fr" gives "en".
    // If that entry is empty (":fr"), found is empty and the loop goes on to the next variable.
    if (std::string_view(name) == "LANGUAGE") found = found.substr(0, found.find(':'));
    if (!found.empty()) break;
  }
  // Only the first two letters matter, in any case: "FR_ca" gives "fr", while "f" or "C" give
  // "en".
  if (found.size() >= 2 && std::tolower(static_cast<unsigned char>(found[0])) == 'f' &&
      std::tolower(static_cast<unsigned char>(found[1])) == 'r')
    return "fr";
  return "en";
}

std::string WindowTitle(std::string_view lang) {
  return lang == "fr" ? "Paramètres d'impression Velpadro" : "Velpadro printer settings";
}

std::pair<std::string, std::string> StartupMessage(std::string_view lang, std::string_view code,
                                                   std::string_view platform) {
  using Texts = std::map<std::string, std::string, std::less<>>;
  // What names the print program and the desktop on Windows.
  static const std::map<std::string, Texts, std::less<>> kWindows = {
      {"en",
       {
           {"sumatra",
            "The printer settings can't open: a part Velpadro needs to print (SumatraPDF) is "
            "missing on this computer. Install Velpadro again on this computer."},
           {"window",
            "The printer settings can't open: Windows couldn't show the window. Restart this "
            "computer, then open the printer settings again. If they still don't open, install "
            "Velpadro again on this computer."},
       }},
      {"fr",
       {
           {"sumatra",
            "Les paramètres d'impression ne s'ouvrent pas : un élément dont Velpadro a besoin "
            "pour imprimer (SumatraPDF) est absent de cet ordinateur. Réinstallez Velpadro sur "
            "cet ordinateur."},
           {"window",
            "Les paramètres d'impression ne s'ouvrent pas : Windows n'a pas pu afficher la "
            "fenêtre. Redémarrez cet ordinateur, puis rouvrez les paramètres d'impression. S'ils "
            "ne s'ouvrent toujours pas, réinstallez Velpadro sur cet ordinateur."},
       }},
  };
  // kTexts holds every code plus "title" for each language; kWindows holds only the two codes
  // whose wording differs on Windows. kWindows needs each language key of kTexts, because it is
  // looked up with at.
  static const std::map<std::string, Texts, std::less<>> kTexts = {
      {"en",
       {
           {"title", "Velpadro printer settings"},
           {"config",
            "The printer settings can't open: Velpadro's settings file on this computer is "
            "missing or damaged. Install Velpadro again on this computer."},
           {"sumatra",
            "The printer settings can't open: a part Velpadro needs to print (the lp command of "
            "CUPS) is missing on this computer. Install Velpadro again on this computer."},
           {"window",
            "The printer settings can't open: the desktop couldn't show the window. Restart this "
            "computer, then open the printer settings again. If they still don't open, install "
            "Velpadro again on this computer."},
           {"unknown",
            "The printer settings can't open, for a reason Velpadro doesn't know. Restart this "
            "computer, then try again. If they still don't open, install Velpadro again on this "
            "computer."},
       }},
      {"fr",
       {
           {"title", "Paramètres d'impression Velpadro"},
           {"config",
            "Les paramètres d'impression ne s'ouvrent pas : le fichier de réglages d'Velpadro sur "
            "cet ordinateur est absent ou endommagé. Réinstallez Velpadro sur cet ordinateur."},
           {"sumatra",
            "Les paramètres d'impression ne s'ouvrent pas : un élément dont Velpadro a besoin "
            "pour imprimer (la commande lp de CUPS) est absent de cet ordinateur. Réinstallez "
            "Velpadro sur cet ordinateur."},
           {"window",
            "Les paramètres d'impression ne s'ouvrent pas : le bureau n'a pas pu afficher la "
            "fenêtre. Redémarrez cet ordinateur, puis rouvrez les paramètres d'impression. S'ils "
            "ne s'ouvrent toujours pas, réinstallez Velpadro sur cet ordinateur."},
           {"unknown",
            "Les paramètres d'impression ne s'ouvrent pas, pour une raison inconnue d'Velpadro. "
            "Redémarrez cet ordinateur, puis réessayez. S'ils ne s'ouvrent toujours pas, "
            "réinstallez Velpadro sur cet ordinateur."},
       }},
  };
  // An unknown language falls back to English; for example "de" gives the English title and texts.
  auto lt = kTexts.find(lang);
  if (lt == kTexts.end()) lt = kTexts.find("en");
  const Texts& t = lt->second;
  if (platform == "windows") {
    const Texts& w = kWindows.at(lt->first);
    if (auto text = w.find(code); text != w.end()) return {t.at("title"), text->second};
  }
  auto text = t.find(code);
  // "title" is a key of the table but not an error code, so asking for it gives the "unknown"
  // text. Example: "sumatra" on "windows" takes the kWindows text, on "linux" the kTexts one.
  if (text == t.end() || code == "title") text = t.find("unknown");
  return {t.at("title"), text->second};
}

}  // namespace settingsui
