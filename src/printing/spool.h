// Printers and the spooler, on CUPS: the printer list with trays and papers,
// the printers' problems, one printer's queue, and what a queued job is
// waiting for.
//
// Every call opens its own connection to the scheduler (cupsServer(), so
// CUPS_SERVER is followed) with a connect and read time limit; a frozen or
// absent cupsd gives an error after a few seconds at most, never a hang.
// Nothing is kept between calls; every function is safe from any thread.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "printing/settings.h"
#include "records/printer.h"

namespace printing {

// One printer as the settings window shows it.
struct Info {
  std::string Name;
  std::string Label;  // never filled here; JSON key left out when empty
  bool IsDefault = false;
  std::optional<std::vector<std::string>> Trays;  // null when none reported
  std::vector<Paper> Papers;                      // never empty

  bool operator==(const Info&) const = default;
};
// {"name", ["label"], "default", "trays" (array or null), "papers"}
boost::json::object InfoToJSON(const Info& i);

// One printer's state (problem words and queued jobs), in the form the
// heartbeat and the status snapshot carry.
using Status = records::PrinterStatus;

// Job status bits of a spooler entry. CUPS job states are mapped onto these
// bits (jobStatusBits), so that interpret serves every platform.
inline constexpr uint32_t kJobPaused = 0x1;
inline constexpr uint32_t kJobError = 0x2;
inline constexpr uint32_t kJobDeleting = 0x4;
inline constexpr uint32_t kJobPrinting = 0x10;
inline constexpr uint32_t kJobOffline = 0x20;
inline constexpr uint32_t kJobPaperOut = 0x40;
inline constexpr uint32_t kJobPrinted = 0x80;
inline constexpr uint32_t kJobDeleted = 0x100;
inline constexpr uint32_t kJobBlockedDevQ = 0x200;
inline constexpr uint32_t kJobUserIntervention = 0x400;
inline constexpr uint32_t kJobComplete = 0x1000;

// One entry of a printer's queue (not serialized).
struct SpoolJob {
  uint32_t ID = 0;
  std::string Document;
  uint32_t Status = 0;  // kJob* bits
  int64_t Created = 0;  // when the spooler took it, seconds since 1970; 0 when unknown

  bool operator==(const SpoolJob&) const = default;
};

// A printed job's place in the spooler. job_id 0: printed but not found in
// the queue (treated as done at once).
struct SpoolRef {
  std::string Printer;
  uint32_t JobID = 0;
  std::string Document;

  bool operator==(const SpoolRef&) const = default;
};
// {"printer":...,"winJobId":...,"document":...}
boost::json::object SpoolRefToJSON(const SpoolRef& r);
base::Result<SpoolRef> SpoolRefFromJSON(const boost::json::value& v);

// What the spooler says of a job.
struct SpoolState {
  bool Done = false;       // printed, or gone from the queue
  bool Cancelled = false;  // being deleted or deleted
  std::string Waiting;     // a waiting reason word, or ""

  bool operator==(const SpoolState&) const = default;
};

// The time the whole printer listing may take.
inline constexpr auto kListLimit = std::chrono::seconds(10);
// The printers with trays and papers, within kListLimit. Error "cannot list
// the printers: %w".
base::Result<std::vector<Info>> List();
// The same within `ctx`: once it ends (its deadline passes), the printers
// not yet described come with the standard papers and no trays.
base::Result<std::vector<Info>> List(const base::ContextPtr& ctx);
// The printers' problems and queued job counts, in one request to cupsd.
// Error "cannot read the printers' state: %w".
base::Result<std::vector<Status>> Statuses();
// Every job of one printer that CUPS still knows (completed and cancelled
// ones too). Error "cannot read the queue of %q: %w".
base::Result<std::vector<SpoolJob>> Jobs(const std::string& printer_name);
// One job by its ID (IDs are unique across printers), in one request whose
// cost does not grow with the job history; none when CUPS no longer knows
// it. Error "cannot read the queue of %q: %w" with `printer_name`.
base::Result<std::optional<SpoolJob>> JobByID(const std::string& printer_name, uint32_t job_id);
// Cancels one job. Error "cannot cancel job %d on %q: %w".
base::Status CancelJob(const std::string& printer_name, uint32_t job_id);

// The problem words of a printer from its IPP printer-state (3 idle, 4
// processing, 5 stopped), its printer-state-reasons keywords and whether it
// accepts jobs. Each word at most once, in a fixed order: paused, error,
// paper_jam, paper_out, paper_problem, offline, output_bin_full,
// not_available, toner_low, no_toner, door_open.
std::vector<std::string> Problems(int printer_state, const std::vector<std::string>& reasons,
                                  bool accepting_jobs);
// The problem words of a Windows printer from its status bits and
// attributes (PRINTER_INFO_2W's Status and Attributes), in the order of the
// status table, each once; the work-offline attribute adds "offline" last.
std::vector<std::string> StatusBitProblems(uint32_t status, uint32_t attributes);
// The kJob* bits for an IPP job-state (3 pending ... 9 completed).
uint32_t JobStatusBits(int job_state);
// What a job (or its absence) and its printer's problem words mean.
SpoolState Interpret(const std::optional<SpoolJob>& job,
                     const std::vector<std::string>& printer_problems);

// The problem words that hold a queued job back, in order of precedence.
const std::vector<std::string>& BlockingProblems();

}  // namespace printing
