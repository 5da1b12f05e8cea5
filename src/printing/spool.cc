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
struct ReasonWord {
  std::string_view reason;
  std::string_view word;
};
constexpr ReasonWord kReasonWords[] = {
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
  int state;
  uint32_t bits;
};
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
  uint32_t mask;
  bool done;
  bool cancelled;
  std::string_view waiting;
};
constexpr JobRule kJobRules[] = {
    {kJobPrinted | kJobComplete, true, false, ""},
    {kJobDeleting | kJobDeleted, false, true, ""},
    {kJobPaperOut, false, false, "paper_out"},
    {kJobOffline, false, false, "offline"},
    {kJobPaused, false, false, "paused"},
    {kJobUserIntervention, false, false, "user_intervention"},
    {kJobError | kJobBlockedDevQ, false, false, "error"},
};

std::string_view stripSeverity(std::string_view reason) {
  for (std::string_view suffix : {"-report", "-warning", "-error"}) {
    if (base::EndsWith(reason, suffix)) return reason.substr(0, reason.size() - suffix.size());
  }
  return reason;
}

std::string_view reasonWord(std::string_view reason) {
  std::string_view bare = stripSeverity(reason);
  for (const ReasonWord& row : kReasonWords) {
    if (row.reason == bare) return row.word;
  }
  if (base::StartsWith(bare, "media-")) return "paper_problem";
  if (base::EndsWith(reason, "-error")) return "error";
  return "";
}

template <typename T>
bj::array toArray(const std::vector<T>& v) {
  bj::array a;
  for (const T& x : v) a.emplace_back(x);
  return a;
}

}  // namespace

std::vector<std::string> problems(int printer_state, const std::vector<std::string>& reasons,
                                  bool accepting_jobs) {
  std::vector<std::string_view> found;
  if (printer_state == 5) found.push_back("paused");
  if (!accepting_jobs) found.push_back("not_available");
  for (const std::string& r : reasons) {
    std::string_view w = reasonWord(r);
    if (!w.empty()) found.push_back(w);
  }
  std::vector<std::string> out;
  for (std::string_view w : kProblemOrder) {
    if (std::find(found.begin(), found.end(), w) != found.end()) out.emplace_back(w);
  }
  return out;
}

uint32_t jobStatusBits(int job_state) {
  for (const JobStateBits& row : kJobStateBits) {
    if (row.state == job_state) return row.bits;
  }
  return 0;
}

const std::vector<std::string>& BlockingProblems() {
  static const std::vector<std::string> words = {
      "paused",          "offline",       "paper_out", "paper_jam",
      "paper_problem",   "no_toner",      "door_open", "user_intervention",
      "output_bin_full", "not_available", "error",
  };
  return words;
}

SpoolState interpret(const std::optional<SpoolJob>& job,
                     const std::vector<std::string>& printer_problems) {
  if (!job) return SpoolState{.done = true};
  for (const JobRule& rule : kJobRules) {
    if (job->status & rule.mask) {
      return SpoolState{
          .done = rule.done, .cancelled = rule.cancelled, .waiting = std::string(rule.waiting)};
    }
  }
  for (const std::string& word : BlockingProblems()) {
    if (std::find(printer_problems.begin(), printer_problems.end(), word) !=
        printer_problems.end()) {
      return SpoolState{.waiting = word};
    }
  }
  return SpoolState{};
}

bj::object InfoToJSON(const Info& i) {
  bj::object o;
  o["name"] = i.name;
  base::json::PutOmitEmpty(o, "label", i.label);
  o["default"] = i.is_default;
  if (i.trays) {
    o["trays"] = toArray(*i.trays);
  } else {
    o["trays"] = nullptr;
  }
  bj::array papers;
  for (const Paper& p : i.papers) papers.push_back(PaperToJSON(p));
  o["papers"] = std::move(papers);
  return o;
}

bj::object StatusToJSON(const Status& s) {
  bj::object o;
  o["name"] = s.name;
  base::json::PutOmitEmpty(o, "label", s.label);
  o["default"] = s.is_default;
  o["problems"] = toArray(s.problems);
  o["jobs"] = s.jobs;
  return o;
}

base::Result<Status> StatusFromJSON(const bj::value& v) {
  if (!v.is_object())
    return base::Failf("json: cannot unmarshal {} into a printer status", base::json::TypeName(v));
  const bj::object& o = v.get_object();
  Status s;
  if (auto st = base::json::Read(o, "name", s.name); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "label", s.label); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "default", s.is_default); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "problems", s.problems); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "jobs", s.jobs); !st) return base::Fail(st.error());
  return s;
}

bj::object SpoolRefToJSON(const SpoolRef& r) {
  bj::object o;
  o["printer"] = r.printer;
  o["winJobId"] = r.job_id;
  o["document"] = r.document;
  return o;
}

base::Result<SpoolRef> SpoolRefFromJSON(const bj::value& v) {
  if (!v.is_object())
    return base::Failf("json: cannot unmarshal {} into a spool reference", base::json::TypeName(v));
  const bj::object& o = v.get_object();
  SpoolRef r;
  int64_t id = 0;
  if (auto st = base::json::Read(o, "printer", r.printer); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "winJobId", id); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "document", r.document); !st) return base::Fail(st.error());
  if (id < 0 || id > UINT32_MAX) {
    return base::Failf("json: cannot unmarshal number {} into field winJobId of type uint32", id);
  }
  r.job_id = static_cast<uint32_t>(id);
  return r;
}

}  // namespace printing
