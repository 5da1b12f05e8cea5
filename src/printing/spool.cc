/*
 * Turns raw spooler data into portable words. IPP printer states and printer-state-reasons
 * keywords, or Windows status bits, become problem words, and IPP job states become kJob* bits.
 * Interpret reads a job's bits through the ordered kJobRules table and, when no rule matches,
 * falls back to the printer's problem words in BlockingProblems order. Every table is a constexpr
 * array scanned from the top, so row order decides ties and output order. The JSON helpers give
 * Info and SpoolRef their wire forms, and SpoolRefFromJSON reads the reference back with a uint32
 * range check on the job ID.
 */
#include "printing/spool.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace printing {
namespace {

namespace bj = boost::json;

// Problem words in the order a printer's list gives them.
constexpr std::string_view kProblemOrder[] = {
    "paused",          "error",         "paper_jam", "paper_out", "paper_problem", "offline",
    "output_bin_full", "not_available", "toner_low", "no_toner",  "door_open",
};

// printer-state-reasons keywords (severity suffix removed) to problem words.
// An empty word: a known reason that is no problem.
struct ReasonWordRow {
  // Keyword without its -report, -warning or -error suffix, compared exactly.
  std::string_view Reason;
  std::string_view Word;
};
// ReasonWord looks keywords up here and the first exact match wins; keywords absent here fall
// through to ReasonWord's media- and -error rules.
constexpr ReasonWordRow kReasonWords[] = {
    {"none", ""},
    {"paused", "paused"},
    {"media-empty", "paper_out"},
    {"media-needed", "paper_out"},
    {"media-jam", "paper_jam"},
    {"offline", "offline"},
    {"door-open", "door_open"},
    {"cover-open", "door_open"},
    {"toner-empty", "no_toner"},
    {"marker-supply-empty", "no_toner"},
    {"toner-low", "toner_low"},
    {"marker-supply-low", "toner_low"},
    {"output-area-full", "output_bin_full"},
    {"input-tray-missing", "paper_problem"},
    // Paper running low is a warning, not a fault that holds jobs back.
    {"media-low", ""},
};

// IPP job-state to the job status bits interpret reads.
struct JobStateBits {
  int State;
  uint32_t Bits;
};
// Any job-state not listed gets 0 from JobStatusBits.
constexpr JobStateBits kJobStateBits[] = {
    {3, 0},                           // pending: the printer's problems decide
    {4, kJobPaused},                  // held
    {5, kJobPrinting},                // processing
    {6, 0},                           // stopped: the printer's problems decide
    {7, kJobDeleted},                 // canceled
    {8, kJobDeleted},                 // aborted
    {9, kJobPrinted | kJobComplete},  // completed
};

// Job status bits that decide on their own, first match wins.
struct JobRule {
  // A rule matches when the job has any bit of Mask, not all of them: kJobDeleting alone matches
  // the deletion row.
  uint32_t Mask;
  bool Done;
  bool Cancelled;
  // Empty when the rule decides Done or Cancelled rather than a wait.
  std::string_view Waiting;
};
// Row order sets precedence: status 0x41 (paper out and paused) meets the paper_out row before the
// paused row, and the completed row comes before the deletion row.
constexpr JobRule kJobRules[] = {
    {kJobPrinted | kJobComplete, true, false, ""},
    {kJobDeleting | kJobDeleted, false, true, ""},
    {kJobPaperOut, false, false, "paper_out"},
    {kJobOffline, false, false, "offline"},
    {kJobPaused, false, false, "paused"},
    {kJobUserIntervention, false, false, "user_intervention"},
    {kJobError | kJobBlockedDevQ, false, false, "error"},
};

// Windows printer status bits to problem words, in this order.
struct StatusBitRow {
  uint32_t Bit;
  std::string_view Word;
};
// StatusBitProblems scans this in row order, so its output follows the rows, not the bit values;
// two rows share "error".
constexpr StatusBitRow kStatusBits[] = {
    {0x1, "paused"},                  // PRINTER_STATUS_PAUSED
    {0x2, "error"},                   // PRINTER_STATUS_ERROR
    {0x8, "paper_jam"},               // PRINTER_STATUS_PAPER_JAM
    {0x10, "paper_out"},              // PRINTER_STATUS_PAPER_OUT
    {0x40, "paper_problem"},          // PRINTER_STATUS_PAPER_PROBLEM
    {0x80, "offline"},                // PRINTER_STATUS_OFFLINE
    {0x800, "output_bin_full"},       // PRINTER_STATUS_OUTPUT_BIN_FULL
    {0x1000, "not_available"},        // PRINTER_STATUS_NOT_AVAILABLE
    {0x20000, "toner_low"},           // PRINTER_STATUS_TONER_LOW
    {0x40000, "no_toner"},            // PRINTER_STATUS_NO_TONER
    {0x100000, "user_intervention"},  // PRINTER_STATUS_USER_INTERVENTION
    {0x200000, "error"},              // PRINTER_STATUS_OUT_OF_MEMORY
    {0x400000, "door_open"},          // PRINTER_STATUS_DOOR_OPEN
};
// PRINTER_ATTRIBUTE_WORK_OFFLINE: the user chose to use the printer offline.
constexpr uint32_t kAttributeWorkOffline = 0x400;

// Removes at most one suffix, the first of the three that matches: media-needed-error becomes
// media-needed, and a keyword with none comes back whole.
std::string_view StripSeverity(std::string_view reason) {
  for (std::string_view suffix : {"-report", "-warning", "-error"}) {
    if (base::EndsWith(reason, suffix)) return reason.substr(0, reason.size() - suffix.size());
  }
  return reason;
}

// Returns a view into the table or a literal, never into `reason`, so the result outlives the
// argument.
std::string_view ReasonWord(std::string_view reason) {
  std::string_view bare = StripSeverity(reason);
  for (const ReasonWordRow& row : kReasonWords) {
    if (row.Reason == bare) return row.Word;
  }
  // Unknown media-* keywords count as paper_problem whatever their severity, so
  // media-misfeed-error gives paper_problem, not error.
  if (base::StartsWith(bare, "media-")) return "paper_problem";
  // Tests the unstripped keyword, so only unknown reasons of error severity give "error";
  // fuser-over-temp-warning gives nothing.
  if (base::EndsWith(reason, "-error")) return "error";
  return "";
}

// Copies each element into a boost::json array; T must be constructible into a json value.
template <typename T>
bj::array ToArray(const std::vector<T>& v) {
  bj::array a;
  for (const T& x : v) a.emplace_back(x);
  return a;
}

}  // namespace

// Gathers words, possibly repeated, and then keeps those found in kProblemOrder order, which also
// drops duplicates: state 5 and a "paused" reason give one "paused".
std::vector<std::string> Problems(int printer_state, const std::vector<std::string>& reasons,
                                  bool accepting_jobs) {
  std::vector<std::string_view> found;
  if (printer_state == 5) found.push_back("paused");
  if (!accepting_jobs) found.push_back("not_available");
  for (const std::string& r : reasons) {
    std::string_view w = ReasonWord(r);
    if (!w.empty()) found.push_back(w);
  }
  std::vector<std::string> out;
  for (std::string_view w : kProblemOrder) {
    if (std::find(found.begin(), found.end(), w) != found.end()) out.emplace_back(w);
  }
  return out;
}

// Unlike Problems, this keeps table order and drops duplicates as it adds: status
// 0x2|0x80|0x200000 with attribute 0x400 gives error, offline.
std::vector<std::string> StatusBitProblems(uint32_t status, uint32_t attributes) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view w) {
    if (std::find(out.begin(), out.end(), w) == out.end()) out.emplace_back(w);
  };
  for (const StatusBitRow& row : kStatusBits) {
    if (status & row.Bit) add(row.Word);
  }
  if (attributes & kAttributeWorkOffline) add("offline");
  return out;
}

// An unlisted state yields 0, which Interpret handles like a pending job.
uint32_t JobStatusBits(int job_state) {
  for (const JobStateBits& row : kJobStateBits) {
    if (row.State == job_state) return row.Bits;
  }
  return 0;
}

// Built on the first call and returned by reference. toner_low is absent, so a printer low on
// toner never holds a job back.
const std::vector<std::string>& BlockingProblems() {
  static const std::vector<std::string> words = {
      "paused",          "offline",       "paper_out", "paper_jam",
      "paper_problem",   "no_toner",      "door_open", "user_intervention",
      "output_bin_full", "not_available", "error",
  };
  return words;
}

SpoolState Interpret(const std::optional<SpoolJob>& job,
                     const std::vector<std::string>& printer_problems) {
  // No job means CUPS no longer knows it, which counts as done.
  if (!job) return SpoolState{.Done = true};
  // Job bits are checked before printer problems, so a completed job is done even on a paused
  // printer.
  for (const JobRule& rule : kJobRules) {
    if (job->Status & rule.Mask) {
      return SpoolState{
          .Done = rule.Done, .Cancelled = rule.Cancelled, .Waiting = std::string(rule.Waiting)};
    }
  }
  // Precedence comes from BlockingProblems, not from the order of printer_problems: error,
  // not_available, paper_jam and offline give offline.
  for (const std::string& word : BlockingProblems()) {
    if (std::find(printer_problems.begin(), printer_problems.end(), word) !=
        printer_problems.end()) {
      return SpoolState{.Waiting = word};
    }
  }
  // Nothing holds the job: not done, not cancelled, not waiting.
  return SpoolState{};
}

// Trays are written as null when absent rather than left out; papers keep their order through
// PaperToJSON.
bj::object InfoToJSON(const Info& i) {
  bj::object o;
  o["name"] = i.Name;
  base::json::PutOmitEmpty(o, "label", i.Label);
  o["default"] = i.IsDefault;
  if (i.Trays) {
    o["trays"] = ToArray(*i.Trays);
  } else {
    o["trays"] = nullptr;
  }
  bj::array papers;
  for (const Paper& p : i.Papers) papers.push_back(PaperToJSON(p));
  o["papers"] = std::move(papers);
  return o;
}

bj::object SpoolRefToJSON(const SpoolRef& r) {
  bj::object o;
  o["printer"] = r.Printer;
  // "winJobId" keeps the Windows spooler's name on every platform: state
  // files and support tools read this key.
  o["winJobId"] = r.JobID;
  o["document"] = r.Document;
  return o;
}

// Reads the ID into int64 first, so values like -1 or 4294967296 can be rejected with a message.
base::Result<SpoolRef> SpoolRefFromJSON(const bj::value& v) {
  if (!v.is_object())
    return base::Failf("json: cannot unmarshal {} into a spool reference", base::json::TypeName(v));
  const bj::object& o = v.get_object();
  SpoolRef r;
  int64_t id = 0;
  // Fields are read in this order, and the first failing read ends parsing with its error.
  if (auto st = base::json::Read(o, "printer", r.Printer); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "winJobId", id); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "document", r.Document); !st) return base::Fail(st.error());
  // The range is checked only after all three reads succeed.
  if (id < 0 || id > UINT32_MAX) {
    return base::Failf("json: cannot unmarshal number {} into field winJobId of type uint32", id);
  }
  r.JobID = static_cast<uint32_t>(id);
  return r;
}

}  // namespace printing
