// The printer and spooler queries on CUPS.
#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "printing/cupsconn.h"
#include "printing/spool.h"

namespace printing {
namespace {

using cupsconn::Conn;
using cupsconn::Ipp;
using cupsconn::kRequestLimit;
using cupsconn::LastError;

// Treats any status above IPP_STATUS_OK_CONFLICTING as failure, so the three ok statuses pass. It
// reads cupsLastError, so it must directly follow the request it judges.
bool Failed() { return cupsLastError() > IPP_STATUS_OK_CONFLICTING; }

// One printer as CUPS-Get-Printers gives it.
struct RawPrinter {
  std::string Name;
  std::string Uri;
  // Defaults used when the scheduler omits an attribute: state 3 (idle) and accepting, so a
  // missing attribute adds no problem word.
  int State = 3;
  std::vector<std::string> Reasons;
  bool ServerDefault = false;
  bool Accepting = true;
  int64_t Jobs = 0;
  // Filled after parsing, from LPDEST, PRINTER or ServerDefault.
  bool IsDefault = false;
};

// Every printer in one request, asking only for what the callers read.
base::Result<std::vector<RawPrinter>> GetPrinters(Conn& conn) {
  // Only these attributes are requested, which keeps the response small; the parser ignores any
  // others.
  static const char* const k_attrs[] = {"printer-name",
                                        "printer-uri-supported",
                                        "printer-state",
                                        "printer-state-reasons",
                                        "printer-type",
                                        "queued-job-count",
                                        "printer-is-accepting-jobs"};
  // cupsDoRequest frees the request whether or not it succeeds, so req is never freed here.
  ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(k_attrs)), nullptr, k_attrs);
  Ipp resp;
  {
    // The limit is in scope only around the blocking call.
    Conn::Limit limit(conn);
    resp.reset(cupsDoRequest(conn.get(), req, "/"));
  }
  if (!resp || Failed()) {
    // "No destinations added."
    if (resp && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<RawPrinter>{};
    return base::Fail(LastError(conn));
  }

  std::vector<RawPrinter> out;
  RawPrinter cur;
  // Pushes the printer gathered so far, dropping one without a name, and resets cur for the next
  // printer.
  auto flush = [&] {
    if (!cur.Name.empty()) out.push_back(std::move(cur));
    cur = RawPrinter{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a; a = ippNextAttribute(resp.get())) {
    const char* name = ippGetName(a);
    if (!name) {  // the separator between two printers
      flush();
      continue;
    }
    // Skips attributes outside the printer group, such as the operation attributes before the
    // first printer.
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    std::string_view key(name);
    if (key == "printer-name") {
      cur.Name = ippGetString(a, 0, nullptr);
    } else if (key == "printer-uri-supported") {
      cur.Uri = ippGetString(a, 0, nullptr);
    } else if (key == "printer-state") {
      cur.State = ippGetInteger(a, 0);
    } else if (key == "printer-state-reasons") {
      for (int i = 0; i < ippGetCount(a); ++i)
        cur.Reasons.emplace_back(ippGetString(a, i, nullptr));
    } else if (key == "printer-type") {
      // Keeps only the CUPS_PRINTER_DEFAULT bit of printer-type.
      cur.ServerDefault = ippGetInteger(a, 0) & CUPS_PRINTER_DEFAULT;
    } else if (key == "queued-job-count") {
      cur.Jobs = ippGetInteger(a, 0);
    } else if (key == "printer-is-accepting-jobs") {
      cur.Accepting = ippGetBoolean(a, 0);
    }
  }
  // The last printer has no separator after it.
  flush();

  // The default printer: LPDEST or PRINTER when set and naming a printer (as
  // lp chooses), else the scheduler's default.
  std::string chosen;
  // LPDEST is tried before PRINTER, and a variable naming no listed printer is passed over:
  // LPDEST=ghost with PRINTER=Office picks Office when Office is listed.
  for (const char* var : {"LPDEST", "PRINTER"}) {
    const char* v = std::getenv(var);
    if (chosen.empty() && v && *v &&
        std::any_of(out.begin(), out.end(), [&](const RawPrinter& p) { return p.Name == v; })) {
      chosen = v;
    }
  }
  // Once a name is chosen, the scheduler's default flag is ignored for every printer.
  for (RawPrinter& p : out) p.IsDefault = chosen.empty() ? p.ServerDefault : p.Name == chosen;
  return out;
}

// A paper from one entry of the destination's media list. A PWG name gives
// name and size by the PWG size rule, so that the paper maps back to the same
// media name (CUPS rounds PPD sizes: A4 comes as 209.9 mm wide); any other
// name keeps CUPS's size, in hundredths of a millimetre, turned into tenths.
std::optional<Paper> PaperOf(const cups_size_t& size) {
  // A parsed PWG name is returned as ParsePWGMedia gives it.
  if (auto parsed = ParsePWGMedia(size.media)) return parsed;
  // Zero or negative sizes and an empty media name give no paper.
  if (size.width <= 0 || size.length <= 0 || !size.media[0]) return std::nullopt;
  // A width of 20990 hundredths becomes 2099 tenths; lround rounds halves away from zero.
  return Paper{size.media, std::lround(size.width / 10.0), std::lround(size.length / 10.0)};
}

// Trays and papers of one printer; returns false when the scheduler did not
// answer (the connection is then of no further use).
bool Describe(Conn& conn, const RawPrinter& raw, Info& info) {
  http_t* http = conn.get();
  // Standard papers are the fallback, replaced only when the printer lists at least one usable
  // medium.
  info.Papers = StandardPapers();
  cups_option_t* options = nullptr;
  // The destination carries printer-uri-supported as an option, so that cupsCopyDestInfo can reach
  // the printer by URI.
  int num_options = cupsAddOption("printer-uri-supported", raw.Uri.c_str(), 0, &options);
  cups_dest_t dest{};
  // dest points into raw.Name and the options list, so both must outlive every dest call below.
  dest.name = const_cast<char*>(raw.Name.c_str());
  dest.num_options = num_options;
  dest.options = options;
  cups_dinfo_t* dinfo;
  {
    Conn::Limit limit(conn);
    dinfo = cupsCopyDestInfo(http, &dest);
  }
  // A null answer with no timeout and no HTTP error means a printer without details; returning
  // true lets the caller keep describing the others.
  if (!dinfo) {
    cupsFreeOptions(num_options, options);
    return !conn.TimedOut() && httpError(http) == 0;
  }
  // Trays stay null when the printer reports none or only empty names.
  if (ipp_attribute_t* sources = cupsFindDestSupported(http, &dest, dinfo, "media-source")) {
    std::vector<std::string> trays;
    for (int i = 0; i < ippGetCount(sources); ++i) {
      const char* s = ippGetString(sources, i, nullptr);
      if (s && *s) trays.emplace_back(s);
    }
    if (!trays.empty()) info.Trays = std::move(trays);
  }
  std::vector<Paper> papers;
  // Flags 0 in both the count and the index calls, so both walk the same list.
  int n = cupsGetDestMediaCount(http, &dest, dinfo, 0);
  for (int i = 0; i < n; ++i) {
    cups_size_t size;
    if (!cupsGetDestMediaByIndex(http, &dest, dinfo, i, 0, &size)) continue;
    auto p = PaperOf(size);
    if (!p) continue;
    // The first entry of a name wins; later sizes under the same name are dropped.
    bool seen = std::any_of(papers.begin(), papers.end(),
                            [&](const Paper& q) { return q.Name == p->Name; });
    if (!seen) papers.push_back(*p);
  }
  if (!papers.empty()) info.Papers = std::move(papers);
  // Freed here and on the early return, since CUPS allocated both.
  cupsFreeDestInfo(dinfo);
  cupsFreeOptions(num_options, options);
  return true;
}

}  // namespace

// One connection serves the listing request and every Describe call.
base::Result<std::vector<Info>> List() {
  auto http = Conn::Open();
  if (!http) return base::Fail(base::Error::Wrap("cannot list the printers", http.error()));
  auto printers = GetPrinters(**http);
  if (!printers) return base::Fail(base::Error::Wrap("cannot list the printers", printers.error()));
  std::vector<Info> out;
  bool answering = true;
  for (const RawPrinter& raw : *printers) {
    Info info;
    info.Name = raw.Name;
    info.IsDefault = raw.IsDefault;
    // Set here as well as in Describe, because printers skipped after a failure never reach
    // Describe.
    info.Papers = StandardPapers();
    // A scheduler that stopped answering would make every further printer
    // wait the full time limit as well.
    if (answering) answering = Describe(**http, raw, info);
    out.push_back(std::move(info));
  }
  return out;
}

// Unlike List, this describes no printer, so the whole state costs one GetPrinters request.
base::Result<std::vector<Status>> Statuses() {
  auto http = Conn::Open();
  if (!http) return base::Fail(base::Error::Wrap("cannot read the printers' state", http.error()));
  auto printers = GetPrinters(**http);
  if (!printers)
    return base::Fail(base::Error::Wrap("cannot read the printers' state", printers.error()));
  std::vector<Status> out;
  out.reserve(printers->size());
  for (const RawPrinter& raw : *printers) {
    out.push_back(Status{.Name = raw.Name,
                         .IsDefault = raw.IsDefault,
                         .Problems = Problems(raw.State, raw.Reasons, raw.Accepting),
                         .Jobs = raw.Jobs});
  }
  return out;
}

base::Result<std::vector<SpoolJob>> Jobs(const std::string& printer_name) {
  // Prefixes each failure with the quoted printer name and keeps the cause attached.
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Error(
        fmt::format("cannot read the queue of {}: {}", base::Quote(printer_name), cause.Message()),
        cause));
  };
  auto http = Conn::Open();
  if (!http) return fail(http.error());
  cups_job_t* jobs = nullptr;
  int n;
  {
    Conn::Limit limit(**http);
    // myjobs 0 and CUPS_WHICHJOBS_ALL ask for every user's jobs, completed ones included.
    n = cupsGetJobs2((*http)->get(), &jobs, printer_name.c_str(), 0, CUPS_WHICHJOBS_ALL);
  }
  // Zero jobs is either an empty queue or a failed request; Failed tells them apart.
  if (n < 0 || (n == 0 && Failed())) return fail(LastError(**http));
  std::vector<SpoolJob> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    // A job without a title gets an empty Document.
    out.push_back(SpoolJob{.ID = static_cast<uint32_t>(jobs[i].id),
                           .Document = jobs[i].title ? jobs[i].title : "",
                           .Status = JobStatusBits(jobs[i].state),
                           .Created = static_cast<int64_t>(jobs[i].creation_time)});
  }
  // Freed after copying, since out holds only copies.
  cupsFreeJobs(n, jobs);
  return out;
}

base::Result<std::optional<SpoolJob>> JobByID(const std::string& printer_name, uint32_t job_id) {
  // Same error text as Jobs, so callers see one form for either query.
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Error(
        fmt::format("cannot read the queue of {}: {}", base::Quote(printer_name), cause.Message()),
        cause));
  };
  auto http = Conn::Open();
  if (!http) return fail(http.error());
  static const char* const k_attrs[] = {"job-id", "job-state", "job-name"};
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  // The request names the server, not the printer, and picks the job by job-id alone; printer_name
  // appears only in error text.
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job_id));
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(k_attrs)), nullptr, k_attrs);
  Ipp resp;
  {
    Conn::Limit limit(**http);
    resp.reset(cupsDoRequest((*http)->get(), req, "/"));
  }
  // Checked before Failed, which would otherwise turn a job CUPS has forgotten into an error.
  if (resp && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<SpoolJob>();
  if (!resp || Failed()) return fail(LastError(**http));
  // Created is not requested, so it stays 0, the unknown value.
  SpoolJob job{.ID = job_id};
  if (ipp_attribute_t* a = ippFindAttribute(resp.get(), "job-state", IPP_TAG_ENUM)) {
    job.Status = JobStatusBits(ippGetInteger(a, 0));
  } else {
    // A response without job-state is handled like an unknown job.
    return std::optional<SpoolJob>();
  }
  if (ipp_attribute_t* a = ippFindAttribute(resp.get(), "job-name", IPP_TAG_NAME)) {
    const char* name = ippGetString(a, 0, nullptr);
    job.Document = name ? name : "";
  }
  return std::optional<SpoolJob>(job);
}

base::Status CancelJob(const std::string& printer_name, uint32_t job_id) {
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Error(fmt::format("cannot cancel job {} on {}: {}", job_id,
                                              base::Quote(printer_name), cause.Message()),
                                  cause));
  };
  auto http = Conn::Open();
  if (!http) return fail(http.error());
  ipp_status_t status;
  {
    Conn::Limit limit(**http);
    status = cupsCancelJob2((*http)->get(), printer_name.c_str(), static_cast<int>(job_id), 0);
  }
  // Only IPP_STATUS_OK counts as success here, stricter than Failed, which also accepts the other
  // two ok statuses.
  if (status != IPP_STATUS_OK) {
    return fail(LastError(**http));
  }
  return base::Ok();
}

}  // namespace printing
