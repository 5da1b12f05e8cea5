#include "errreport/crash.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"

namespace errreport {

namespace bj = boost::json;

std::string FormatCrashNote(const CrashNote& n) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(n.At.time_since_epoch()).count();
  bj::object o;
  o["signal"] = n.Signal;
  o["name"] = n.Name;
  o["at"] = secs;
  return base::json::SerializeRepaired(std::move(o)) + "\n";
}

base::Result<CrashNote> ParseCrashNote(std::string_view text) {
  auto obj = base::json::ParseObject(text);
  if (!obj) return base::Fail(obj.error());
  const bj::value* sig = obj->if_contains("signal");
  const bj::value* name = obj->if_contains("name");
  const bj::value* at = obj->if_contains("at");
  if (!sig || !sig->is_int64() || !name || !name->is_string() || !at || !at->is_int64()) {
    return base::Failf("the crash note lacks its signal, name or time");
  }
  CrashNote n;
  n.Signal = static_cast<int>(sig->as_int64());
  n.Name = std::string(name->as_string());
  n.At = base::SysTime(std::chrono::seconds(at->as_int64()));
  return n;
}

base::Result<std::optional<CrashNote>> SendPendingCrash(const Reporter& reporter,
                                                        const std::string& folder) {
  const std::string path = base::JoinPath(folder, kCrashNoteName);
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().IsNotExist()) return std::optional<CrashNote>();
    return base::Fail(base::Error::Wrap("cannot read the crash note", text.error()));
  }
  // Removed first, so that a note that breaks the reporter is not met again.
  if (auto st = base::RemoveFile(path); !st && !st.error().IsNotExist()) {
    return base::Fail(
        base::Error::FromErrno("cannot remove the crash note " + path, st.error().Errno()));
  }
  auto note = ParseCrashNote(*text);
  if (!note)
    return base::Fail(base::Error::Wrap("the crash note " + path + " is damaged", note.error()));
  reporter.Capture("fatal", "The agent crashed",
                   {{"error", fmt::format("the agent ended on signal {} at {}", note->Name,
                                          base::FormatRFC3339UTC(note->At))}});
  return std::optional<CrashNote>(*note);
}

}  // namespace errreport
