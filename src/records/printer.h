// A printer's state as the agent reports it: in the heartbeat to the hub and
// in the status snapshot its tray and settings window read. The spooler
// backends fill it (printing::Statuses); everyone else only carries it.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace records {

// One printer's problem words, each at most once, and its queued jobs.
struct PrinterStatus {
  std::string Name;
  std::string Label;  // never filled by the spooler; JSON key left out when empty
  bool IsDefault = false;
  std::vector<std::string> Problems;  // [] when none
  int64_t Jobs = 0;

  bool operator==(const PrinterStatus&) const = default;
};

// {"name", ["label"], "default", "problems", "jobs"}
boost::json::object PrinterStatusToJSON(const PrinterStatus& s);
// Reads that form; keys match without regard to case, a value of the wrong
// type is an error.
base::Result<PrinterStatus> PrinterStatusFromJSON(const boost::json::value& v);

}  // namespace records
