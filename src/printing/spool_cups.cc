// The printer and spooler queries on CUPS.
#include <cups/cups.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "printing/spool.h"

namespace printing {
namespace {

// Connect and read time limit of every exchange with cupsd.
constexpr int kConnectMillis = 2000;
constexpr double kReadSeconds = 2.0;

struct HttpCloser {
  void operator()(http_t* h) const { httpClose(h); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

struct IppDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// A connection of our own: the shared default one waits minutes on a
// scheduler that accepts but does not answer.
base::Result<Http> connect() {
  const char* server = cupsServer();
  errno = 0;
  http_t* h = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMillis, nullptr);
  if (!h) {
    int err = errno ? errno : ECONNREFUSED;
    return base::Fail(base::Error(fmt::format("cannot connect to the print server {}: {}", server, std::strerror(err)))
                          .WithErrno(err));
  }
  // Give up at the first read that times out instead of waiting on.
  httpSetTimeout(h, kReadSeconds, [](http_t*, void*) { return 0; }, nullptr);
  return Http(h);
}

base::Error lastError() {
  const char* text = cupsLastErrorString();
  return base::Error(text && *text ? text : ippErrorString(cupsLastError()));
}

bool failed() { return cupsLastError() > IPP_STATUS_OK_CONFLICTING; }

// The default printer: LPDEST or PRINTER when set and naming a printer (as
// lp chooses), else the scheduler's default.
bool isDefault(const std::string& name, bool server_default, const std::vector<std::string>& names) {
  for (const char* var : {"LPDEST", "PRINTER"}) {
    const char* v = std::getenv(var);
    if (v && *v && std::find(names.begin(), names.end(), v) != names.end()) return name == v;
  }
  return server_default;
}

// A paper from one entry of the destination's media list.
std::optional<Paper> paperOf(const cups_size_t& size) {
  if (size.width <= 0 || size.length <= 0) return std::nullopt;
  Paper p;
  auto parsed = parsePWGMedia(size.media);
  p.name = parsed ? parsed->name : std::string(size.media);
  if (p.name.empty()) return std::nullopt;
  // Hundredths of a millimetre to tenths.
  p.width = static_cast<int64_t>(std::lround(size.width / 10.0));
  p.height = static_cast<int64_t>(std::lround(size.length / 10.0));
  return p;
}

void describe(http_t* http, cups_dest_t* dest, Info& info, bool& give_up) {
  info.papers = StandardPapers();
  cups_dinfo_t* dinfo = cupsCopyDestInfo(http, dest);
  if (!dinfo) {
    // A scheduler that stopped answering would make every other printer wait
    // the full time limit as well.
    give_up = httpError(http) != 0;
    return;
  }
  if (ipp_attribute_t* sources = cupsFindDestSupported(http, dest, dinfo, "media-source")) {
    std::vector<std::string> trays;
    for (int i = 0; i < ippGetCount(sources); ++i) {
      const char* s = ippGetString(sources, i, nullptr);
      if (s && *s) trays.emplace_back(s);
    }
    if (!trays.empty()) info.trays = std::move(trays);
  }
  std::vector<Paper> papers;
  int n = cupsGetDestMediaCount(http, dest, dinfo, 0);
  for (int i = 0; i < n; ++i) {
    cups_size_t size;
    if (!cupsGetDestMediaByIndex(http, dest, dinfo, i, 0, &size)) continue;
    auto p = paperOf(size);
    if (!p) continue;
    bool seen = std::any_of(papers.begin(), papers.end(), [&](const Paper& q) { return q.name == p->name; });
    if (!seen) papers.push_back(*p);
  }
  if (!papers.empty()) info.papers = std::move(papers);
  cupsFreeDestInfo(dinfo);
}

}  // namespace

base::Result<std::vector<Info>> List() {
  auto http = connect();
  if (!http) return base::Fail(base::Error::Wrap("cannot list the printers", http.error()));
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(http->get(), &dests);
  if (n == 0 && failed() && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    return base::Fail(base::Error::Wrap("cannot list the printers", lastError()));
  }
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    if (!dests[i].instance) names.emplace_back(dests[i].name);
  }
  std::vector<Info> out;
  bool give_up = false;
  for (int i = 0; i < n; ++i) {
    cups_dest_t* d = &dests[i];
    if (d->instance) continue;
    Info info;
    info.name = d->name;
    const char* type = cupsGetOption("printer-type", d->num_options, d->options);
    bool server_default = type && (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_DEFAULT);
    info.is_default = isDefault(info.name, server_default, names);
    if (give_up) {
      info.papers = StandardPapers();
    } else {
      describe(http->get(), d, info, give_up);
    }
    out.push_back(std::move(info));
  }
  cupsFreeDests(n, dests);
  return out;
}

base::Result<std::vector<Status>> Statuses() {
  auto http = connect();
  if (!http) return base::Fail(base::Error::Wrap("cannot read the printers' state", http.error()));
  static const char* const kAttrs[] = {"printer-name",  "printer-state",    "printer-state-reasons",
                                       "printer-type",  "queued-job-count", "printer-is-accepting-jobs"};
  ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttrs)), nullptr, kAttrs);
  Ipp resp(cupsDoRequest(http->get(), req, "/"));
  if (!resp || failed()) {
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<Status>{};
    return base::Fail(base::Error::Wrap("cannot read the printers' state", lastError()));
  }

  struct Raw {
    std::string name;
    int state = 3;
    std::vector<std::string> reasons;
    bool server_default = false;
    bool accepting = true;
    int64_t jobs = 0;
  };
  std::vector<Raw> raws;
  Raw cur;
  auto flush = [&] {
    if (!cur.name.empty()) raws.push_back(std::move(cur));
    cur = Raw{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a; a = ippNextAttribute(resp.get())) {
    const char* name = ippGetName(a);
    if (!name) {  // the separator between two printers
      flush();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    std::string_view key(name);
    if (key == "printer-name") {
      cur.name = ippGetString(a, 0, nullptr);
    } else if (key == "printer-state") {
      cur.state = ippGetInteger(a, 0);
    } else if (key == "printer-state-reasons") {
      for (int i = 0; i < ippGetCount(a); ++i) cur.reasons.emplace_back(ippGetString(a, i, nullptr));
    } else if (key == "printer-type") {
      cur.server_default = ippGetInteger(a, 0) & CUPS_PRINTER_DEFAULT;
    } else if (key == "queued-job-count") {
      cur.jobs = ippGetInteger(a, 0);
    } else if (key == "printer-is-accepting-jobs") {
      cur.accepting = ippGetBoolean(a, 0);
    }
  }
  flush();

  std::vector<std::string> names;
  for (const Raw& r : raws) names.push_back(r.name);
  std::vector<Status> out;
  for (Raw& r : raws) {
    Status s;
    s.name = r.name;
    s.is_default = isDefault(r.name, r.server_default, names);
    s.problems = problems(r.state, r.reasons, r.accepting);
    s.jobs = r.jobs;
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<SpoolJob>> Jobs(const std::string& printer_name) {
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Error(fmt::format("cannot read the queue of {}: {}", base::Quote(printer_name),
                                              cause.message()),
                                  cause));
  };
  auto http = connect();
  if (!http) return fail(http.error());
  cups_job_t* jobs = nullptr;
  int n = cupsGetJobs2(http->get(), &jobs, printer_name.c_str(), 0, CUPS_WHICHJOBS_ALL);
  if (n < 0) return fail(lastError());
  std::vector<SpoolJob> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(SpoolJob{.id = static_cast<uint32_t>(jobs[i].id),
                           .document = jobs[i].title ? jobs[i].title : "",
                           .status = jobStatusBits(jobs[i].state)});
  }
  cupsFreeJobs(n, jobs);
  return out;
}

base::Status CancelJob(const std::string& printer_name, uint32_t job_id) {
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Error(fmt::format("cannot cancel job {} on {}: {}", job_id, base::Quote(printer_name),
                                              cause.message()),
                                  cause));
  };
  auto http = connect();
  if (!http) return fail(http.error());
  if (cupsCancelJob2(http->get(), printer_name.c_str(), static_cast<int>(job_id), 0) != IPP_STATUS_OK) {
    return fail(lastError());
  }
  return base::Ok();
}

}  // namespace printing
