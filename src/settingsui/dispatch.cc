#include "settingsui/dispatch.h"

#include <functional>
#include <map>

#include "base/json.h"

namespace settingsui {

namespace bj = boost::json;

namespace {

using Answer = std::expected<bj::value, std::string>;
using Method = std::function<Answer(App&, const bj::array&)>;

std::unexpected<std::string> bad() { return std::unexpected<std::string>(kInvalidArguments); }
std::unexpected<std::string> failed(const base::Error& e) {
  return std::unexpected<std::string>(e.message());
}

// Argument readers: each gives false when the value has another type.
bool text(const bj::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}
bool settings(const bj::value& v, printing::Settings& out) {
  if (!v.is_object()) return false;
  auto s = printing::SettingsFromJSON(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

const std::map<std::string, Method, std::less<>>& table() {
  static const std::map<std::string, Method, std::less<>> kTable = {
      {"AgentVersion",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return bad();
         return bj::value(a.AgentVersion());
       }},
      {"StartTab",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return bad();
         return bj::value(a.StartTab());
       }},
      {"AgentStatus",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return bad();
         auto snap = a.AgentStatus();
         if (!snap) return failed(snap.error());
         auto text = status::Encode(*snap);
         if (!text) return failed(text.error());
         auto v = base::json::Parse(*text);
         if (!v) return failed(v.error());
         return std::move(*v);
       }},
      {"StartupProblem",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return bad();
         return bj::value(a.StartupProblem());
       }},
      {"RestartIfOutdated",
       [](App& a, const bj::array& args) -> Answer {
         std::string version, tab;
         if (args.size() != 2 || !text(args[0], version) || !text(args[1], tab)) return bad();
         return bj::value(a.RestartIfOutdated(version, tab));
       }},
      {"Load",
       [](App& a, const bj::array& args) -> Answer {
         if (!args.empty()) return bad();
         auto st = a.Load();
         if (!st) return failed(st.error());
         return StateToJSON(*st);
       }},
      {"RenameComputer",
       [](App& a, const bj::array& args) -> Answer {
         std::string name;
         if (args.size() != 1 || !text(args[0], name)) return bad();
         auto c = a.RenameComputer(name);
         if (!c) return failed(c.error());
         return appapi::ComputerToJSON(*c);
       }},
      {"TestPrint",
       [](App& a, const bj::array& args) -> Answer {
         std::string id, name;
         printing::Settings s;
         if (args.size() != 3 || !text(args[0], id) || !text(args[1], name) ||
             !settings(args[2], s))
           return bad();
         auto st = a.TestPrint(id, name, s);
         if (!st) return failed(st.error());
         return nullptr;
       }},
      {"PairAgain",
       [](App& a, const bj::array& args) -> Answer {
         std::string code;
         if (args.size() != 1 || !text(args[0], code)) return bad();
         auto st = a.PairAgain(code);
         if (!st) return failed(st.error());
         return nullptr;
       }},
      {"Save",
       [](App& a, const bj::array& args) -> Answer {
         std::string id;
         printing::Settings s;
         if (args.size() != 2 || !text(args[0], id) || !settings(args[1], s)) return bad();
         auto d = a.Save(id, s);
         if (!d) return failed(d.error());
         return appapi::DocumentToJSON(*d);
       }},
  };
  return kTable;
}

}  // namespace

bool IsMethod(std::string_view method) { return table().contains(method); }

CallResult Call(App& app, std::string_view method, const bj::array& args) {
  auto it = table().find(method);
  if (it == table().end()) return {.Found = false, .Value = std::unexpected<std::string>("")};
  try {
    return {.Found = true, .Value = it->second(app, args)};
  } catch (const std::exception& e) {
    // A library that throws (allocation, JSON) ends only this call.
    return {.Found = true, .Value = std::unexpected<std::string>(e.what())};
  }
}

}  // namespace settingsui
