/*
 * Converts job labels and queue items to and from JSON. A queue item's label keys sit flat beside
 * its own keys, so QueueItemFromJSON reads its own fields and then hands the same object to
 * JobLabelFromJSON. Since is written as RFC 3339 text and parsed back only after all the other
 * fields.
 */
#include "records/queue.h"

#include "base/json.h"

namespace records {

namespace bj = boost::json;
using base::json::PutOmitEmpty;
using base::json::Read;

bj::object JobLabelToJSON(const JobLabel& l) {
  bj::object o;
  PutOmitEmpty(o, "order", l.Order);
  PutOmitEmpty(o, "document", l.Document);
  PutOmitEmpty(o, "printer", l.Printer);
  return o;
}

// Only jobId, state and since are always written; reason and each label key are left out when
// empty.
bj::object QueueItemToJSON(const QueueItem& q) {
  bj::object o;
  o["jobId"] = q.JobID;
  o["state"] = q.State;
  o["since"] = base::FormatRFC3339(q.Since);
  PutOmitEmpty(o, "reason", q.Reason);
  PutOmitEmpty(o, "order", q.Label.Order);
  PutOmitEmpty(o, "document", q.Label.Document);
  PutOmitEmpty(o, "printer", q.Label.Printer);
  return o;
}

base::Result<JobLabel> JobLabelFromJSON(const bj::value& v) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a job label", base::json::TypeName(v));
  }
  const bj::object& o = v.get_object();
  JobLabel l;
  // The chained assignments keep the status of the first Read that fails, and || skips every read
  // after it.
  base::Status st;
  if (!(st = Read(o, "order", l.Order)) || !(st = Read(o, "document", l.Document)) ||
      !(st = Read(o, "printer", l.Printer))) {
    return base::Fail(st.error());
  }
  return l;
}

base::Result<QueueItem> QueueItemFromJSON(const bj::value& v) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a queue item", base::json::TypeName(v));
  }
  const bj::object& o = v.get_object();
  QueueItem q;
  std::string since;
  base::Status st;
  if (!(st = Read(o, "jobId", q.JobID)) || !(st = Read(o, "state", q.State)) ||
      !(st = Read(o, "since", since)) || !(st = Read(o, "reason", q.Reason))) {
    return base::Fail(st.error());
  }
  // Passes v itself, not a nested value, because the label keys live at the item's own level.
  auto label = JobLabelFromJSON(v);
  if (!label) return base::Fail(label.error());
  q.Label = std::move(*label);
  // An empty or missing since, such as "since":null, leaves Since at its default SysTime instead
  // of failing.
  if (!since.empty()) {
    auto t = base::ParseRFC3339(since);
    // A non-empty string that is not RFC 3339, such as "soon", fails the whole item.
    if (!t) return base::Fail(t.error());
    q.Since = *t;
  }
  return q;
}

}  // namespace records
