/*
 * Converts a Snapshot to and from compact JSON. Encode builds the object key by key in the order
 * the header documents. It writes lists as arrays even when empty and leaves out empty optional
 * fields. Decode reads each key in turn and stops at the first value of the wrong type. The two
 * local helpers let Decode treat absent or null times and lists as leaving the field untouched.
 */
#include "status/snapshot.h"

#include "base/json.h"

namespace status {

namespace bj = boost::json;
namespace json = base::json;

namespace {

// Copies the strings into a JSON array, so an empty list encodes as [].
bj::array Strings(const std::vector<std::string>& list) {
  bj::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Reads an RFC 3339 time; absent or null leaves `out` as it is.
base::Status ReadTime(const bj::object& obj, std::string_view key,
                      std::optional<base::SysTime>& out) {
  const bj::value* v = json::FindFold(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type time", json::TypeName(*v),
                       key);
  }
  auto t = base::ParseRFC3339(std::string_view(v->get_string()));
  if (!t) return base::Fail(t.error());
  out = *t;
  return base::Ok();
}

// Reads an array under `key` with `item` for each element.
template <typename T, typename F>
base::Status ReadList(const bj::object& obj, std::string_view key, std::vector<T>& out, F item) {
  const bj::value* v = json::FindFold(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type array", json::TypeName(*v),
                       key);
  }
  // The list is cleared only once an array is found; if an element fails, out keeps the elements
  // read before it.
  out.clear();
  for (const auto& e : v->get_array()) {
    auto r = item(e);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> Encode(const Snapshot& s) {
  bj::object o;
  o["version"] = s.Version;
  o["protocol"] = s.Protocol;
  o["problems"] = Strings(s.Problems);
  o["connected"] = s.Connected;
  // Unset times and empty strings add no key, which is why a fresh board's JSON has neither
  // lastContact nor problem.
  if (s.LastContact) o["lastContact"] = base::FormatRFC3339(*s.LastContact);
  json::PutOmitEmpty(o, "problem", s.Problem);
  bj::array printers;
  printers.reserve(s.Printers.size());
  for (const auto& p : s.Printers) printers.emplace_back(records::PrinterStatusToJSON(p));
  o["printers"] = std::move(printers);
  json::PutOmitEmpty(o, "printerError", s.PrinterErr);
  json::PutOmitEmpty(o, "serverUrl", s.ServerURL);
  json::PutOmitEmpty(o, "downloadUrl", s.DownloadURL);
  bj::array queue;
  queue.reserve(s.Queue.size());
  for (const auto& q : s.Queue) queue.emplace_back(records::QueueItemToJSON(q));
  o["queue"] = std::move(queue);
  if (s.NextCheck) o["nextCheck"] = base::FormatRFC3339(*s.NextCheck);
  // At has no unset state and is always written.
  o["at"] = base::FormatRFC3339(s.At);
  return json::Serialize(o);
}

base::Result<Snapshot> Decode(std::string_view data) {
  auto parsed = json::ParseObject(data);
  if (!parsed) return base::Fail(parsed.error());
  const bj::object& o = *parsed;
  Snapshot s;
  // at is read into an optional, so a missing key leaves s.At at its default instead of failing.
  std::optional<base::SysTime> at;
  base::Status st;
  // Reads run in key order and stop at the first error, leaving the remaining keys unread.
  if (!(st = json::Read(o, "version", s.Version)) ||
      !(st = json::Read(o, "protocol", s.Protocol)) ||
      !(st = json::Read(o, "problems", s.Problems)) ||
      !(st = json::Read(o, "connected", s.Connected)) ||
      !(st = ReadTime(o, "lastContact", s.LastContact)) ||
      !(st = json::Read(o, "problem", s.Problem)) ||
      !(st = ReadList(o, "printers", s.Printers, records::PrinterStatusFromJSON)) ||
      !(st = json::Read(o, "printerError", s.PrinterErr)) ||
      !(st = json::Read(o, "serverUrl", s.ServerURL)) ||
      !(st = json::Read(o, "downloadUrl", s.DownloadURL)) ||
      !(st = ReadList(o, "queue", s.Queue, records::QueueItemFromJSON)) ||
      !(st = ReadTime(o, "nextCheck", s.NextCheck)) || !(st = ReadTime(o, "at", at))) {
    return base::Fail(st.error());
  }
  if (at) s.At = *at;
  return s;
}

}  // namespace status
