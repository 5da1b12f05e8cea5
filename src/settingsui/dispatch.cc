/*
 * Maps a method name sent by the page to a handler. Each handler checks the count and types of the
 * JSON argument array, calls the matching App method and turns its result into a JSON value. Table
 * builds the name-to-handler map once, on first use. IsMethod only tests the name. Call runs the
 * handler and returns a CallResult that says whether the name was known, with either the value or
 * an error text: kInvalidArguments for wrong arguments, the error's message when the App call
 * fails, or an exception's what().
 */
#include "settingsui/dispatch.h"

#include <functional>
#include <map>

#include "base/json.h"

namespace settingsui {

namespace bj = boost::json;

namespace {

using Answer = std::expected<bj::value, std::string>;
using Method = std::function<Answer(App&, const bj::array&)>;

// The single error text for arguments of the wrong count or type, whichever argument was wrong.
std::unexpected<std::string> Bad() { return std::unexpected<std::string>(kInvalidArguments); }
// Passes the App error's message through unchanged, so codes such as printer_not_found reach the
// page as the error text.
std::unexpected<std::string> Failed(const base::Error& e) {
  return std::unexpected<std::string>(e.Message());
}

// Argument readers: each gives false when the value has another type.
bool Text(const bj::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}
// Accepts only objects that SettingsFromJSON also accepts; on any failure `out` is left as it was.
bool Settings(const bj::value& v, printing::Settings& out) {
  if (!v.is_object()) return false;
  auto s = printing::SettingsFromJSON(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

// The function-local static is built once, even when several threads call first. std::less<> lets
// find and contains take a string_view without building a string. Names match case-sensitively, so
// "agentversion" is not found.
const std::map<std::string, Method, std::less<>>& Table() {
  static const std::map<std::string, Method, std::less<>> kTable = {
      {"AgentVersion",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return Bad();
         return bj::value(a.AgentVersion());
       }},
      {"StartTab",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return Bad();
         return bj::value(a.StartTab());
       }},
      {"AgentStatus",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return Bad();
         // The snapshot is encoded to text and parsed back into a value, so the page gets exactly
         // the JSON that status::Encode writes; a failure at any of the three steps becomes the
         // error text.
         auto snap = a.AgentStatus();
         if (!snap) return Failed(snap.error());
         auto text = status::Encode(*snap);
         if (!text) return Failed(text.error());
         auto v = base::json::Parse(*text);
         if (!v) return Failed(v.error());
         return std::move(*v);
       }},
      {"StartupProblem",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return Bad();
         return bj::value(a.StartupProblem());
       }},
      {"RestartIfOutdated",
       [](App& a, const bj::array& args) -> Answer {
         std::string version, tab;
         // Needs exactly two strings; for example ["1", 2] fails Text on the second element and
         // gives Bad.
         if (args.size() != 2 || !Text(args[0], version) || !Text(args[1], tab)) return Bad();
         return bj::value(a.RestartIfOutdated(version, tab));
       }},
      {"Load",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return Bad();
         auto st = a.Load();
         if (!st) return Failed(st.error());
         return StateToJSON(*st);
       }},
      {"RenameComputer",
       [](App& a, const bj::array& args) -> Answer {
         std::string name;
         if (args.size() != 1 || !Text(args[0], name)) return Bad();
         auto c = a.RenameComputer(name);
         if (!c) return Failed(c.error());
         return appapi::ComputerToJSON(*c);
       }},
      {"TestPrint",
       [](App& a, const bj::array& args) -> Answer {
         std::string id, name;
         printing::Settings s;
         if (args.size() != 3 || !Text(args[0], id) || !Text(args[1], name) ||
             !Settings(args[2], s))
           return Bad();
         auto st = a.TestPrint(id, name, s);
         if (!st) return Failed(st.error());
         // A successful test print answers JSON null.
         return nullptr;
       }},
      {"PairAgain",
       [](App& a, const bj::array& args) -> Answer {
         std::string code;
         if (args.size() != 1 || !Text(args[0], code)) return Bad();
         auto st = a.PairAgain(code);
         if (!st) return Failed(st.error());
         return nullptr;
       }},
      {"Save",
       [](App& a, const bj::array& args) -> Answer {
         std::string id;
         printing::Settings s;
         if (args.size() != 2 || !Text(args[0], id) || !Settings(args[1], s)) return Bad();
         auto d = a.Save(id, s);
         if (!d) return Failed(d.error());
         return appapi::DocumentToJSON(*d);
       }},
  };
  return kTable;
}

}  // namespace

// Checks the name only; arguments and App are not touched.
bool IsMethod(std::string_view method) { return Table().contains(method); }

CallResult Call(App& app, std::string_view method, const bj::array& args) {
  auto it = Table().find(method);
  // An unknown name gives Found false with an empty error text, so callers must test Found before
  // reading Value.
  if (it == Table().end()) return {.Found = false, .Value = std::unexpected<std::string>("")};
  try {
    // Found stays true when the handler throws, so a known method that throws still counts as
    // found.
    return {.Found = true, .Value = it->second(app, args)};
  } catch (const std::exception& e) {
    // A library that throws (allocation, JSON) ends only this call.
    return {.Found = true, .Value = std::unexpected<std::string>(e.what())};
  }
}

}  // namespace settingsui
