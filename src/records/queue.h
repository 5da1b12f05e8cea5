// The jobs the agent still holds, as its status snapshot lists them for the
// tray and the settings window. The hub client fills them (hub::JobStore);
// everyone else only carries them.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "base/error.h"
#include "base/text.h"

namespace records {

// Words that let a person recognise a job. Every key omit empty.
struct JobLabel {
  std::string Order;
  std::string Document;
  std::string Printer;

  bool empty() const { return Order.empty() && Document.empty() && Printer.empty(); }
  bool operator==(const JobLabel&) const = default;
};

// One job the agent still holds.
struct QueueItem {
  std::string JobID;
  std::string State;  // received, sending, in_printer, waiting
  base::SysTime Since;
  std::string Reason;  // omit empty
  JobLabel Label;      // its keys written directly in the item

  bool operator==(const QueueItem&) const = default;
};

// {["order"], ["document"], ["printer"]}
boost::json::object JobLabelToJSON(const JobLabel& l);
// {"jobId", "state", "since", ["reason"], ["order"], ["document"], ["printer"]};
// "since" is RFC 3339 in local time.
boost::json::object QueueItemToJSON(const QueueItem& q);

// Readers of those forms: keys match without regard to case, unknown keys
// are ignored, a value of the wrong type is an error. A label is read from
// any object that holds its keys (a queue item holds them at its own level).
base::Result<JobLabel> JobLabelFromJSON(const boost::json::value& v);
base::Result<QueueItem> QueueItemFromJSON(const boost::json::value& v);

}  // namespace records
