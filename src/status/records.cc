/*
 * Reads one queue item from JSON: four plain fields, then the label from the same object, then the
 * optional start time.
 */
#include "status/records.h"

#include "base/json.h"
#include "base/text.h"

namespace status {

namespace bj = boost::json;

base::Result<QueueItem> QueueItemFromJSON(const bj::value& v) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a queue item", base::json::TypeName(v));
  }
  const bj::object& o = v.get_object();
  QueueItem q;
  std::string since;
  base::Status st;
  // The chain stops at the first failing read, and st holds that read's error.
  if (!(st = base::json::Read(o, "jobId", q.JobID)) ||
      !(st = base::json::Read(o, "state", q.State)) ||
      !(st = base::json::Read(o, "since", since)) ||
      !(st = base::json::Read(o, "reason", q.Reason))) {
    return base::Fail(st.error());
  }
  // The label's keys sit at the item's own level.
  auto label = hub::JobLabelFromJSON(v);
  if (!label) return base::Fail(label.error());
  q.Label = std::move(*label);
  // An empty or absent "since" leaves Since at its default.
  if (!since.empty()) {
    auto t = base::ParseRFC3339(since);
    if (!t) return base::Fail(t.error());
    q.Since = *t;
  }
  return q;
}

}  // namespace status
