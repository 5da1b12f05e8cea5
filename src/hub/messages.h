// Messages between the agent and the app's hub.
//
// Output objects carry their keys in wire order; keys marked "omit empty"
// are absent when their text or list is empty. Input is read leniently:
// keys match in any letter case, unknown keys are ignored, and "type" is
// compared exactly.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/protocol.h"
#include "base/text.h"
#include "printing/settings.h"
#include "printing/spool.h"
#include "records/queue.h"

namespace hub {

inline constexpr int kProtocolVersion = base::kProtocolVersion;
// Largest incoming message; a bigger one ends the session.
inline constexpr size_t kMaxMessageBytes = 33554432;
inline constexpr size_t kMaxHeartbeatPrinters = 50;
// Longest job ID and longest other text of a job or hello the agent takes.
// Real IDs are a few dozen bytes and names a few hundred; a job beyond these
// is refused like an unreadable one, so that no hub can blow up the state
// file, which holds thousands of IDs and is rewritten after every change.
inline constexpr size_t kMaxJobIDBytes = 256;
inline constexpr size_t kMaxTextBytes = 1024;

// Report kinds and the codes the hub client itself produces.
inline constexpr char kReportSpooled[] = "spooled";
inline constexpr char kReportFailed[] = "failed";
inline constexpr char kReportPrinted[] = "printed";
inline constexpr char kReportWaiting[] = "waiting";
inline constexpr char kCodePrintFailed[] = "print_failed";
inline constexpr char kCodePrintInterrupted[] = "print_interrupted";
inline constexpr char kCodePrintCancelled[] = "print_cancelled";
inline constexpr char kCodePrinterUnavailable[] = "printer_unavailable";

struct Hello {
  std::string Type;
  int64_t Protocol = 0;
  std::string DeviceID;
  std::string Shop;
};

// One document to print. Held without its "pdf" text once decoded.
struct Job {
  std::string Type = "job";
  std::string JobID;
  std::string DocumentID;
  std::string DocumentName;
  std::string OrderName;
  std::string Locale;
  std::string PaperSize;
  printing::Settings Printer;
  std::string PDF;
};

struct Received {
  std::string JobID;
};

struct Report {
  std::string Type;  // spooled, failed, printed, waiting
  std::string JobID;
  std::string Code;    // omit empty
  std::string Reason;  // omit empty

  bool operator==(const Report&) const = default;
};

struct Heartbeat {
  std::string Version;
  std::vector<printing::Status> Printers;  // always written, [] when none
  std::vector<std::string> Problems;       // omit empty
  std::string OS;                          // omit empty
  std::string UpdateFailed;                // omit empty
};

// The jobs the agent holds, as its status snapshot lists them.
using JobLabel = records::JobLabel;
using QueueItem = records::QueueItem;

// Encoders: compact JSON objects in wire order.
boost::json::object JobToJSON(const Job& j);
boost::json::object ReportToJSON(const Report& r);
boost::json::object HeartbeatToJSON(const Heartbeat& h);
// A text that is not valid UTF-8 is refused (see base::json::Serialize):
// the hub would close the session on it.
base::Result<std::string> EncodeReceived(const Received& r);
base::Result<std::string> EncodeReport(const Report& r);
base::Result<std::string> EncodeHeartbeat(const Heartbeat& h);

// Decoders. A value of the wrong type for a known key is an error, and so
// is a job ID over kMaxJobIDBytes or another job text over kMaxTextBytes;
// the hello's texts are cut to kMaxTextBytes.
base::Result<std::string> ParseEnvelope(std::string_view text);  // the "type"
base::Result<Hello> ParseHello(std::string_view text);
base::Result<Job> ParseJob(std::string_view text);
// Without `with_pdf` the "pdf" text is checked for its type but not copied.
base::Result<Job> JobFromJSON(const boost::json::value& v, bool with_pdf = true);
base::Result<Report> ReportFromJSON(const boost::json::value& v);

// The label of a job: its order name, document name and printer name.
JobLabel LabelOf(const Job& j);

}  // namespace hub
