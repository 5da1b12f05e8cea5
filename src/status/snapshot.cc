#include "status/snapshot.h"

#include "base/json.h"

namespace status {

namespace bj = boost::json;
namespace json = base::json;

namespace {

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
  o["version"] = s.version;
  o["protocol"] = s.protocol;
  o["problems"] = Strings(s.problems);
  o["connected"] = s.connected;
  if (s.last_contact) o["lastContact"] = base::FormatRFC3339(*s.last_contact);
  json::PutOmitEmpty(o, "problem", s.problem);
  bj::array printers;
  printers.reserve(s.printers.size());
  for (const auto& p : s.printers) printers.emplace_back(printing::StatusToJSON(p));
  o["printers"] = std::move(printers);
  json::PutOmitEmpty(o, "printerError", s.printer_err);
  json::PutOmitEmpty(o, "serverUrl", s.server_url);
  json::PutOmitEmpty(o, "downloadUrl", s.download_url);
  bj::array queue;
  queue.reserve(s.queue.size());
  for (const auto& q : s.queue) queue.emplace_back(hub::QueueItemToJSON(q));
  o["queue"] = std::move(queue);
  if (s.next_check) o["nextCheck"] = base::FormatRFC3339(*s.next_check);
  o["at"] = base::FormatRFC3339(s.at);
  return json::Serialize(o);
}

base::Result<Snapshot> Decode(std::string_view data) {
  auto parsed = json::ParseObject(data);
  if (!parsed) return base::Fail(parsed.error());
  const bj::object& o = *parsed;
  Snapshot s;
  std::optional<base::SysTime> at;
  base::Status st;
  if (!(st = json::Read(o, "version", s.version)) ||
      !(st = json::Read(o, "protocol", s.protocol)) ||
      !(st = json::Read(o, "problems", s.problems)) ||
      !(st = json::Read(o, "connected", s.connected)) ||
      !(st = ReadTime(o, "lastContact", s.last_contact)) ||
      !(st = json::Read(o, "problem", s.problem)) ||
      !(st = ReadList(o, "printers", s.printers, printing::StatusFromJSON)) ||
      !(st = json::Read(o, "printerError", s.printer_err)) ||
      !(st = json::Read(o, "serverUrl", s.server_url)) ||
      !(st = json::Read(o, "downloadUrl", s.download_url)) ||
      !(st = ReadList(o, "queue", s.queue, QueueItemFromJSON)) ||
      !(st = ReadTime(o, "nextCheck", s.next_check)) || !(st = ReadTime(o, "at", at))) {
    return base::Fail(st.error());
  }
  if (at) s.at = *at;
  return s;
}

}  // namespace status
