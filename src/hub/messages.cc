/*
 * Converts hub messages between structs and JSON. Encoders insert keys in wire order and leave
 * optional ones out through PutOmitEmpty; the Encode functions then serialize through
 * base::json::Serialize, which can fail. Decoders require an object, read fields with
 * base::json::Read, stopping at the first error, and only then check lengths: a job text beyond
 * its limit is an error, while a hello's texts are cut.
 */
#include "hub/messages.h"

#include <climits>

#include "base/json.h"

namespace hub {

namespace bj = boost::json;
using base::json::FindFold;
using base::json::PutOmitEmpty;
using base::json::Read;

namespace {

// The pointer refers into `v`, so `v` must outlive it; the error names the value's JSON type and
// what was expected.
base::Result<const bj::object*> AsObject(const bj::value& v, std::string_view what) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into {}", base::json::TypeName(v), what);
  }
  return &v.get_object();
}

// Reads several text fields, stopping at the first wrong type.
base::Status ReadTexts(const bj::object& o,
                       std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Fields are read in list order; the first failing Read's error is returned, and later fields
  // are left as they were.
  for (const auto& [key, out] : fields) {
    auto st = Read(o, key, *out);
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace

bj::object JobToJSON(const Job& j) {
  bj::object o;
  o["type"] = j.Type;
  o["jobId"] = j.JobID;
  o["documentId"] = j.DocumentID;
  o["documentName"] = j.DocumentName;
  o["orderName"] = j.OrderName;
  o["locale"] = j.Locale;
  o["paperSize"] = j.PaperSize;
  o["printer"] = printing::SettingsToJSON(j.Printer);
  o["pdf"] = j.PDF;
  return o;
}

bj::object ReportToJSON(const Report& r) {
  bj::object o;
  o["type"] = r.Type;
  o["jobId"] = r.JobID;
  PutOmitEmpty(o, "code", r.Code);
  PutOmitEmpty(o, "reason", r.Reason);
  return o;
}

bj::object HeartbeatToJSON(const Heartbeat& h) {
  bj::object o;
  o["type"] = "heartbeat";
  o["version"] = h.Version;
  bj::array printers;
  // At most kMaxHeartbeatPrinters are written, the first ones: with 60 printers, P0 to P49 go out.
  for (size_t i = 0; i < h.Printers.size() && i < kMaxHeartbeatPrinters; ++i) {
    printers.push_back(records::PrinterStatusToJSON(h.Printers[i]));
  }
  // "printers" is always set, as [] when empty, unlike "problems", which is added only when there
  // is one.
  o["printers"] = std::move(printers);
  if (!h.Problems.empty()) {
    bj::array problems;
    for (const auto& p : h.Problems) problems.push_back(bj::value(p));
    o["problems"] = std::move(problems);
  }
  PutOmitEmpty(o, "os", h.OS);
  PutOmitEmpty(o, "updateFailed", h.UpdateFailed);
  return o;
}

base::Result<std::string> EncodeReceived(const Received& r) {
  bj::object o;
  o["type"] = "received";
  o["jobId"] = r.JobID;
  return base::json::Serialize(o);
}

base::Result<std::string> EncodeReport(const Report& r) {
  return base::json::Serialize(ReportToJSON(r));
}
base::Result<std::string> EncodeHeartbeat(const Heartbeat& h) {
  return base::json::Serialize(HeartbeatToJSON(h));
}

// Only "type" is read; the rest of the object is not checked here.
base::Result<std::string> ParseEnvelope(std::string_view text) {
  auto obj = base::json::ParseObject(text);
  if (!obj) return base::Fail(obj.error());
  std::string type;
  if (auto st = Read(*obj, "type", type); !st) return base::Fail(st.error());
  return type;
}

base::Result<Hello> ParseHello(std::string_view text) {
  auto obj = base::json::ParseObject(text);
  if (!obj) return base::Fail(obj.error());
  Hello h;
  if (auto st = ReadTexts(*obj, {{"type", &h.Type}, {"deviceId", &h.DeviceID}, {"shop", &h.Shop}});
      !st) {
    return base::Fail(st.error());
  }
  // "protocol" is read on its own because it is a number, not text.
  if (auto st = Read(*obj, "protocol", h.Protocol); !st) return base::Fail(st.error());
  // Hello texts over kMaxTextBytes are cut to 1024 bytes rather than refused as a job's would be.
  if (h.DeviceID.size() > kMaxTextBytes) h.DeviceID.resize(kMaxTextBytes);
  if (h.Shop.size() > kMaxTextBytes) h.Shop.resize(kMaxTextBytes);
  return h;
}

base::Result<Job> JobFromJSON(const bj::value& v, bool with_pdf) {
  auto obj = AsObject(v, "a job");
  if (!obj) return base::Fail(obj.error());
  const bj::object& o = **obj;
  Job j;
  auto st = ReadTexts(o, {{"type", &j.Type},
                          {"jobId", &j.JobID},
                          {"documentId", &j.DocumentID},
                          {"documentName", &j.DocumentName},
                          {"orderName", &j.OrderName},
                          {"locale", &j.Locale},
                          {"paperSize", &j.PaperSize}});
  if (!st) return base::Fail(st.error());
  // With `with_pdf` the text is copied; otherwise it is only type-checked, where a null is taken
  // like a missing key and any other non-string gives the same style of error Read gives.
  if (with_pdf) {
    st = Read(o, "pdf", j.PDF);
  } else if (const bj::value* p = FindFold(o, "pdf");
             p != nullptr && !p->is_null() && !p->is_string()) {
    st = base::Failf("json: cannot unmarshal {} into field pdf of type string",
                     base::json::TypeName(*p));
  }
  if (!st) return base::Fail(st.error());
  // Printer settings are decoded only when the key is present and not null; otherwise j.Printer
  // keeps its defaults.
  if (const bj::value* p = FindFold(o, "printer"); p != nullptr && !p->is_null()) {
    auto s = printing::SettingsFromJSON(*p);
    if (!s) return base::Fail(s.error());
    j.Printer = std::move(*s);
  }
  // Lengths are checked after all reading, so a wrong type is reported before a too-long text; the
  // printer's name, tray and paper size count as job texts too.
  if (j.JobID.size() > kMaxJobIDBytes)
    return base::Failf("job id longer than {} bytes", kMaxJobIDBytes);
  for (const std::string* text :
       {&j.DocumentID, &j.DocumentName, &j.OrderName, &j.Locale, &j.PaperSize,
        &j.Printer.PrinterName, &j.Printer.Tray, &j.Printer.PaperSize}) {
    if (text->size() > kMaxTextBytes)
      return base::Failf("job text longer than {} bytes", kMaxTextBytes);
  }
  return j;
}

// ParseJob always copies the "pdf" text, through JobFromJSON's default.
base::Result<Job> ParseJob(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  return JobFromJSON(*v);
}

base::Result<Report> ReportFromJSON(const bj::value& v) {
  auto obj = AsObject(v, "a report");
  if (!obj) return base::Fail(obj.error());
  Report r;
  auto st = ReadTexts(
      **obj, {{"type", &r.Type}, {"jobId", &r.JobID}, {"code", &r.Code}, {"reason", &r.Reason}});
  if (!st) return base::Fail(st.error());
  return r;
}

JobLabel LabelOf(const Job& j) {
  return JobLabel{j.OrderName, j.DocumentName, j.Printer.PrinterName};
}

}  // namespace hub
