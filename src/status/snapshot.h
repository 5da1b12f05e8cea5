// The agent's state as the tray and the settings window see it, and its JSON
// form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "records/printer.h"
#include "records/queue.h"

namespace status {

// One look at the agent. JSON keys, in this order: "version", "protocol",
// "problems", "connected", "lastContact" (left out when unset), "problem"
// (left out when empty), "printers", "printerError" (left out when empty),
// "serverUrl", "downloadUrl" (each left out when empty), "queue",
// "nextCheck" (left out when unset), "at". Lists are written [] when empty.
// Times are RFC 3339 in local time with up to nine fraction digits.
struct Snapshot {
  std::string Version;
  int64_t Protocol = 0;
  std::vector<std::string> Problems;
  bool Connected = false;
  std::optional<base::SysTime> LastContact;
  std::string Problem;
  std::vector<records::PrinterStatus> Printers;
  std::string PrinterErr;
  std::string ServerURL;
  std::string DownloadURL;
  std::vector<records::QueueItem> Queue;
  std::optional<base::SysTime> NextCheck;
  base::SysTime At{};
};

// The compact JSON form above, without a final line end.
base::Result<std::string> Encode(const Snapshot& s);

// Reads the JSON form into a fresh record. Keys match without regard to
// case, unknown keys are ignored and missing ones leave empty values. Text
// that is not JSON, or a value of the wrong type, is an error.
base::Result<Snapshot> Decode(std::string_view data);

}  // namespace status
