/*
 * Converts a PrinterStatus to and from its JSON object. Writing always emits name, default,
 * problems and jobs, but label only when it is not empty. Reading goes through base::json::Read
 * one field at a time and stops at the first error.
 */
#include "records/printer.h"

#include "base/json.h"

namespace records {

namespace bj = boost::json;

bj::object PrinterStatusToJSON(const PrinterStatus& s) {
  bj::object o;
  o["name"] = s.Name;
  base::json::PutOmitEmpty(o, "label", s.Label);
  o["default"] = s.IsDefault;
  bj::array problems;
  // Problems is written as an array even when empty, so a printer with no problems gives
  // "problems":[] rather than no key.
  for (const std::string& p : s.Problems) problems.emplace_back(p);
  o["problems"] = std::move(problems);
  o["jobs"] = s.Jobs;
  return o;
}

base::Result<PrinterStatus> PrinterStatusFromJSON(const bj::value& v) {
  if (!v.is_object())
    return base::Failf("json: cannot unmarshal {} into a printer status", base::json::TypeName(v));
  const bj::object& o = v.get_object();
  PrinterStatus s;
  // Each failed Read is returned as it is: the first key of the wrong type wins, and the fields
  // already read are dropped along with s.
  if (auto st = base::json::Read(o, "name", s.Name); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "label", s.Label); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "default", s.IsDefault); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "problems", s.Problems); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "jobs", s.Jobs); !st) return base::Fail(st.error());
  return s;
}

}  // namespace records
