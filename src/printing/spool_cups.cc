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
#include "printing/spool.h"

namespace printing {
namespace {

// Connect time limit, and the time one request to cupsd may take.
constexpr int kConnectMillis = 2000;
constexpr auto kRequestLimit = std::chrono::seconds(2);

struct IppDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// Ends requests that run past their time limit by shutting their socket
// down, which makes the blocked libcups read fail at once. One thread serves
// every connection of the process.
//
// libcups can limit a read itself (httpSetTimeout with a callback that gives
// up), but then polls before every small read: three times the CPU for the
// state of 50 printers. A socket receive time limit is no help either: libcups
// then waits on in its own 60-second loop.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  static Watchdog& Get() {
    static Watchdog* w = new Watchdog();  // lives as long as the process
    return *w;
  }

  uint64_t Arm(int fd, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    armed_[id] = {fd, deadline};
    cv_.notify_one();
    return id;
  }
  // After Disarm returns, the socket is never touched for this id, so the
  // caller may close it.
  // Returns false when the time limit had passed and the socket was shut.
  bool Disarm(uint64_t id) {
    std::lock_guard lock(mu_);
    return armed_.erase(id) == 1;
  }

 private:
  Watchdog() : thread_([this] { run(); }) { thread_.detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (armed_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = std::min_element(armed_.begin(), armed_.end(), [](const auto& a, const auto& b) {
        return a.second.second < b.second.second;
      });
      if (Clock::now() >= first->second.second) {
        ::shutdown(first->second.first, SHUT_RDWR);
        armed_.erase(first);
        continue;
      }
      // A copy: the entry may go while the lock is released.
      Clock::time_point until = first->second.second;
      cv_.wait_until(lock, until);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::pair<int, Clock::time_point>> armed_;
  std::thread thread_;
};

// A connection of our own to cupsd: the shared default one waits minutes on
// a scheduler that accepts but does not answer.
class Conn {
 public:
  ~Conn() { httpClose(http_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static base::Result<std::unique_ptr<Conn>> Open() {
    const char* server = cupsServer();
    http_t* h = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             kConnectMillis, nullptr);
    if (!h) {
      // httpConnect2 leaves no reliable errno; a missing socket file is the
      // common case worth naming.
      int err = ECONNREFUSED;
      struct stat st;
      if (server[0] == '/' && ::stat(server, &st) != 0) err = errno;
      return base::Fail(base::Error(fmt::format("cannot connect to the print server {}: {}", server,
                                                std::strerror(err)))
                            .WithErrno(err));
    }
    return std::unique_ptr<Conn>(new Conn(h));
  }

  http_t* get() const { return http_; }

  // Whether a request ran past its time limit (the connection is then shut).
  bool timed_out() const { return timed_out_; }

  // Limits the requests made while it lives.
  class Limit {
   public:
    explicit Limit(Conn& c)
        : conn_(c),
          id_(Watchdog::Get().Arm(httpGetFd(c.http_), Watchdog::Clock::now() + kRequestLimit)) {}
    ~Limit() {
      if (!Watchdog::Get().Disarm(id_)) conn_.timed_out_ = true;
    }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

   private:
    Conn& conn_;
    uint64_t id_;
  };

 private:
  explicit Conn(http_t* h) : http_(h) {}
  http_t* http_;
  bool timed_out_ = false;
};

// Why the last request on `http` failed. A timed out or broken connection
// leaves cupsLastErrorString() stale, so the connection's own error comes
// first.
base::Error lastError(const Conn& conn) {
  if (conn.timed_out()) {
    return base::Error(fmt::format("the print server did not answer in {}",
                                   base::FormatDuration(kRequestLimit)))
        .WithErrno(ETIMEDOUT);
  }
  if (int err = httpError(conn.get())) return base::Error(std::strerror(err)).WithErrno(err);
  const char* text = cupsLastErrorString();
  return base::Error(text && *text ? text : ippErrorString(cupsLastError()));
}

bool failed() { return cupsLastError() > IPP_STATUS_OK_CONFLICTING; }

// One printer as CUPS-Get-Printers gives it.
struct RawPrinter {
  std::string name;
  std::string uri;
  int state = 3;
  std::vector<std::string> reasons;
  bool server_default = false;
  bool accepting = true;
  int64_t jobs = 0;
  bool is_default = false;
};

// Every printer in one request, asking only for what the callers read.
base::Result<std::vector<RawPrinter>> getPrinters(Conn& conn) {
  static const char* const kAttrs[] = {"printer-name",
                                       "printer-uri-supported",
                                       "printer-state",
                                       "printer-state-reasons",
                                       "printer-type",
                                       "queued-job-count",
                                       "printer-is-accepting-jobs"};
  ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttrs)), nullptr, kAttrs);
  Ipp resp;
  {
    Conn::Limit limit(conn);
    resp.reset(cupsDoRequest(conn.get(), req, "/"));
  }
  if (!resp || failed()) {
    // "No destinations added."
    if (resp && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<RawPrinter>{};
    return base::Fail(lastError(conn));
  }

  std::vector<RawPrinter> out;
  RawPrinter cur;
  auto flush = [&] {
    if (!cur.name.empty()) out.push_back(std::move(cur));
    cur = RawPrinter{};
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
    } else if (key == "printer-uri-supported") {
      cur.uri = ippGetString(a, 0, nullptr);
    } else if (key == "printer-state") {
      cur.state = ippGetInteger(a, 0);
    } else if (key == "printer-state-reasons") {
      for (int i = 0; i < ippGetCount(a); ++i)
        cur.reasons.emplace_back(ippGetString(a, i, nullptr));
    } else if (key == "printer-type") {
      cur.server_default = ippGetInteger(a, 0) & CUPS_PRINTER_DEFAULT;
    } else if (key == "queued-job-count") {
      cur.jobs = ippGetInteger(a, 0);
    } else if (key == "printer-is-accepting-jobs") {
      cur.accepting = ippGetBoolean(a, 0);
    }
  }
  flush();

  // The default printer: LPDEST or PRINTER when set and naming a printer (as
  // lp chooses), else the scheduler's default.
  std::string chosen;
  for (const char* var : {"LPDEST", "PRINTER"}) {
    const char* v = std::getenv(var);
    if (chosen.empty() && v && *v &&
        std::any_of(out.begin(), out.end(), [&](const RawPrinter& p) { return p.name == v; })) {
      chosen = v;
    }
  }
  for (RawPrinter& p : out) p.is_default = chosen.empty() ? p.server_default : p.name == chosen;
  return out;
}

// A paper from one entry of the destination's media list. A PWG name gives
// name and size by the PWG size rule, so that the paper maps back to the same
// media name (CUPS rounds PPD sizes: A4 comes as 209.9 mm wide); any other
// name keeps CUPS's size, in hundredths of a millimetre, turned into tenths.
std::optional<Paper> paperOf(const cups_size_t& size) {
  if (auto parsed = parsePWGMedia(size.media)) return parsed;
  if (size.width <= 0 || size.length <= 0 || !size.media[0]) return std::nullopt;
  return Paper{size.media, std::lround(size.width / 10.0), std::lround(size.length / 10.0)};
}

// Trays and papers of one printer; returns false when the scheduler did not
// answer (the connection is then of no further use).
bool describe(Conn& conn, const RawPrinter& raw, Info& info) {
  http_t* http = conn.get();
  info.papers = StandardPapers();
  cups_option_t* options = nullptr;
  int num_options = cupsAddOption("printer-uri-supported", raw.uri.c_str(), 0, &options);
  cups_dest_t dest{};
  dest.name = const_cast<char*>(raw.name.c_str());
  dest.num_options = num_options;
  dest.options = options;
  cups_dinfo_t* dinfo;
  {
    Conn::Limit limit(conn);
    dinfo = cupsCopyDestInfo(http, &dest);
  }
  if (!dinfo) {
    cupsFreeOptions(num_options, options);
    return !conn.timed_out() && httpError(http) == 0;
  }
  if (ipp_attribute_t* sources = cupsFindDestSupported(http, &dest, dinfo, "media-source")) {
    std::vector<std::string> trays;
    for (int i = 0; i < ippGetCount(sources); ++i) {
      const char* s = ippGetString(sources, i, nullptr);
      if (s && *s) trays.emplace_back(s);
    }
    if (!trays.empty()) info.trays = std::move(trays);
  }
  std::vector<Paper> papers;
  int n = cupsGetDestMediaCount(http, &dest, dinfo, 0);
  for (int i = 0; i < n; ++i) {
    cups_size_t size;
    if (!cupsGetDestMediaByIndex(http, &dest, dinfo, i, 0, &size)) continue;
    auto p = paperOf(size);
    if (!p) continue;
    bool seen = std::any_of(papers.begin(), papers.end(),
                            [&](const Paper& q) { return q.name == p->name; });
    if (!seen) papers.push_back(*p);
  }
  if (!papers.empty()) info.papers = std::move(papers);
  cupsFreeDestInfo(dinfo);
  cupsFreeOptions(num_options, options);
  return true;
}

}  // namespace

base::Result<std::vector<Info>> List() {
  auto http = Conn::Open();
  if (!http) return base::Fail(base::Error::Wrap("cannot list the printers", http.error()));
  auto printers = getPrinters(**http);
  if (!printers) return base::Fail(base::Error::Wrap("cannot list the printers", printers.error()));
  std::vector<Info> out;
  bool answering = true;
  for (const RawPrinter& raw : *printers) {
    Info info;
    info.name = raw.name;
    info.is_default = raw.is_default;
    info.papers = StandardPapers();
    // A scheduler that stopped answering would make every further printer
    // wait the full time limit as well.
    if (answering) answering = describe(**http, raw, info);
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<std::vector<Status>> Statuses() {
  auto http = Conn::Open();
  if (!http) return base::Fail(base::Error::Wrap("cannot read the printers' state", http.error()));
  auto printers = getPrinters(**http);
  if (!printers)
    return base::Fail(base::Error::Wrap("cannot read the printers' state", printers.error()));
  std::vector<Status> out;
  out.reserve(printers->size());
  for (const RawPrinter& raw : *printers) {
    out.push_back(Status{.name = raw.name,
                         .is_default = raw.is_default,
                         .problems = problems(raw.state, raw.reasons, raw.accepting),
                         .jobs = raw.jobs});
  }
  return out;
}

base::Result<std::vector<SpoolJob>> Jobs(const std::string& printer_name) {
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Error(
        fmt::format("cannot read the queue of {}: {}", base::Quote(printer_name), cause.message()),
        cause));
  };
  auto http = Conn::Open();
  if (!http) return fail(http.error());
  cups_job_t* jobs = nullptr;
  int n;
  {
    Conn::Limit limit(**http);
    n = cupsGetJobs2((*http)->get(), &jobs, printer_name.c_str(), 0, CUPS_WHICHJOBS_ALL);
  }
  if (n < 0 || (n == 0 && failed())) return fail(lastError(**http));
  std::vector<SpoolJob> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(SpoolJob{.id = static_cast<uint32_t>(jobs[i].id),
                           .document = jobs[i].title ? jobs[i].title : "",
                           .status = jobStatusBits(jobs[i].state),
                           .created = static_cast<int64_t>(jobs[i].creation_time)});
  }
  cupsFreeJobs(n, jobs);
  return out;
}

base::Result<std::optional<SpoolJob>> JobByID(const std::string& printer_name, uint32_t job_id) {
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Error(
        fmt::format("cannot read the queue of {}: {}", base::Quote(printer_name), cause.message()),
        cause));
  };
  auto http = Conn::Open();
  if (!http) return fail(http.error());
  static const char* const kAttrs[] = {"job-id", "job-state", "job-name"};
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job_id));
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttrs)), nullptr, kAttrs);
  Ipp resp;
  {
    Conn::Limit limit(**http);
    resp.reset(cupsDoRequest((*http)->get(), req, "/"));
  }
  if (resp && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<SpoolJob>();
  if (!resp || failed()) return fail(lastError(**http));
  SpoolJob job{.id = job_id};
  if (ipp_attribute_t* a = ippFindAttribute(resp.get(), "job-state", IPP_TAG_ENUM)) {
    job.status = jobStatusBits(ippGetInteger(a, 0));
  } else {
    return std::optional<SpoolJob>();
  }
  if (ipp_attribute_t* a = ippFindAttribute(resp.get(), "job-name", IPP_TAG_NAME)) {
    const char* name = ippGetString(a, 0, nullptr);
    job.document = name ? name : "";
  }
  return std::optional<SpoolJob>(job);
}

base::Status CancelJob(const std::string& printer_name, uint32_t job_id) {
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Error(fmt::format("cannot cancel job {} on {}: {}", job_id,
                                              base::Quote(printer_name), cause.message()),
                                  cause));
  };
  auto http = Conn::Open();
  if (!http) return fail(http.error());
  ipp_status_t status;
  {
    Conn::Limit limit(**http);
    status = cupsCancelJob2((*http)->get(), printer_name.c_str(), static_cast<int>(job_id), 0);
  }
  if (status != IPP_STATUS_OK) {
    return fail(lastError(**http));
  }
  return base::Ok();
}

}  // namespace printing
