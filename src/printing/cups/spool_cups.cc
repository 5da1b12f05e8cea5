// The printer and spooler queries on CUPS.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/text.h"
#include "printing/cups/cupsconn.h"
#include "printing/spool.h"

namespace printing {
namespace {

using cupsconn::Conn;

// printer-type bit of the server's default printer.
constexpr int32_t kPrinterTypeDefault = 0x20000;

// One printer as CUPS-Get-Printers gives it.
struct RawPrinter {
  std::string Name;
  std::string Uri;
  int State = 3;
  std::vector<std::string> Reasons;
  bool ServerDefault = false;
  bool Accepting = true;
  int64_t Jobs = 0;
  bool IsDefault = false;
};

// Every printer in one request, asking only for what the callers read.
base::Result<std::vector<RawPrinter>> GetPrinters(
    Conn& conn, std::chrono::nanoseconds limit = cupsconn::kRequestLimit) {
  ipp::Message req = ipp::Request(ipp::kCupsGetPrinters);
  req.Add(ipp::kOperationGroup, ipp::kKeyword, "requested-attributes",
          {"printer-name", "printer-uri-supported", "printer-state", "printer-state-reasons",
           "printer-type", "queued-job-count", "printer-is-accepting-jobs"});
  auto resp = conn.Do(std::move(req), "/", limit);
  if (!resp) return base::Fail(resp.error());
  // "No destinations added."
  if (resp->Code == ipp::kNotFound) return std::vector<RawPrinter>{};
  if (cupsconn::Failed(*resp)) return base::Fail(cupsconn::StatusError(*resp));

  std::vector<RawPrinter> out;
  for (const ipp::Group& g : resp->Groups) {
    if (g.Tag != ipp::kPrinterGroup) continue;
    RawPrinter cur;
    for (const ipp::Attribute& a : g.Attrs) {
      if (a.Values.empty()) continue;
      const std::string_view key = a.Name;
      if (key == "printer-name") {
        cur.Name = a.Text();
      } else if (key == "printer-uri-supported") {
        cur.Uri = a.Text();
      } else if (key == "printer-state") {
        cur.State = a.Int();
      } else if (key == "printer-state-reasons") {
        for (const ipp::Value& v : a.Values) cur.Reasons.push_back(v.Text);
      } else if (key == "printer-type") {
        cur.ServerDefault = a.Int() & kPrinterTypeDefault;
      } else if (key == "queued-job-count") {
        cur.Jobs = a.Int();
      } else if (key == "printer-is-accepting-jobs") {
        cur.Accepting = a.Int() != 0;
      }
    }
    if (!cur.Name.empty()) out.push_back(std::move(cur));
  }

  // The default printer: LPDEST or PRINTER when set and naming a printer (as
  // lp chooses), else the scheduler's default.
  std::string chosen;
  for (const char* var : {"LPDEST", "PRINTER"}) {
    const char* v = std::getenv(var);
    if (chosen.empty() && v && *v &&
        std::any_of(out.begin(), out.end(), [&](const RawPrinter& p) { return p.Name == v; })) {
      chosen = v;
    }
  }
  for (RawPrinter& p : out) p.IsDefault = chosen.empty() ? p.ServerDefault : p.Name == chosen;
  return out;
}

// The members of a media-col's media-size (x-dimension, y-dimension), or
// none.
const std::vector<ipp::Attribute>* SizeMembers(const ipp::Value& media_col) {
  const ipp::Attribute* size = ipp::FindMember(media_col.Members, "media-size");
  if (!size || size->Values.empty()) return nullptr;
  return &size->Values[0].Members;
}

// Whether a media-col stands for a range of custom sizes.
bool IsCustomRange(const ipp::Value& media_col) {
  const std::vector<ipp::Attribute>* dims = SizeMembers(media_col);
  return dims && std::any_of(dims->begin(), dims->end(), [](const ipp::Attribute& d) {
           return !d.Values.empty() && d.Values[0].Tag == ipp::kRange;
         });
}

// A media-col's size in hundredths of a millimetre, when it is one size
// (not a range of custom sizes).
std::optional<std::pair<int32_t, int32_t>> SizeOf(const ipp::Value& media_col) {
  const std::vector<ipp::Attribute>* dims = SizeMembers(media_col);
  if (!dims) return std::nullopt;
  const ipp::Attribute* x = ipp::FindMember(*dims, "x-dimension");
  const ipp::Attribute* y = ipp::FindMember(*dims, "y-dimension");
  if (!x || !y || x->Values.empty() || y->Values.empty()) return std::nullopt;
  if (x->Values[0].Tag != ipp::kInteger || y->Values[0].Tag != ipp::kInteger) return std::nullopt;
  if (x->Int() <= 0 || y->Int() <= 0) return std::nullopt;
  return std::make_pair(x->Int(), y->Int());
}

// A paper named `name`: a PWG name gives name and size by the PWG size rule,
// so that the paper maps back to the same media name (CUPS rounds PPD sizes:
// A4 comes as 209.9 mm wide); any other name takes `size`, in hundredths of
// a millimetre, turned into tenths.
std::optional<Paper> PaperOf(const std::string& name,
                             std::optional<std::pair<int32_t, int32_t>> size) {
  if (auto parsed = ParsePWGMedia(name)) return parsed;
  if (!size || name.empty()) return std::nullopt;
  return Paper{name, std::lround(size->first / 10.0), std::lround(size->second / 10.0)};
}

// The papers of a printer's media-supported and media-col-database: one per
// media name, smallest first. cupsd lists the same sizes in both, in the
// same order; the database gives the size of names that do not tell it.
std::vector<Paper> PapersOf(const ipp::Message& resp) {
  std::vector<Paper> papers;
  auto add = [&](std::optional<Paper> p) {
    if (!p) return;
    bool seen = std::any_of(papers.begin(), papers.end(),
                            [&](const Paper& q) { return q.Name == p->Name; });
    if (!seen) papers.push_back(std::move(*p));
  };
  const ipp::Attribute* db = resp.Find("media-col-database", ipp::kPrinterGroup);
  const ipp::Attribute* supported = resp.Find("media-supported", ipp::kPrinterGroup);
  std::vector<std::string> names;
  if (supported) {
    for (const ipp::Value& v : supported->Values) {
      // The ends of the custom size range are not papers.
      if (base::StartsWith(v.Text, "custom_min_") || base::StartsWith(v.Text, "custom_max_"))
        continue;
      if (v.Tag == ipp::kKeyword || v.Tag == ipp::kName) names.push_back(v.Text);
    }
  }
  // The database's sizes, less a range of custom sizes (whose ends
  // media-supported names custom_min_/custom_max_).
  std::vector<const ipp::Value*> sizes;
  if (db) {
    for (const ipp::Value& v : db->Values) {
      if (!IsCustomRange(v)) sizes.push_back(&v);
    }
  }
  const bool aligned = sizes.size() == names.size();
  if (!names.empty()) {
    for (size_t i = 0; i < names.size(); ++i)
      add(PaperOf(names[i], aligned ? SizeOf(*sizes[i]) : std::nullopt));
  } else if (db) {
    // A server that names its sizes in the database only.
    for (const ipp::Value& v : db->Values) {
      auto size = SizeOf(v);
      const ipp::Attribute* name = ipp::FindMember(v.Members, "media-size-name");
      if (!name) name = ipp::FindMember(v.Members, "media-key");
      if (name && !name->Values.empty()) add(PaperOf(name->Text(), size));
    }
  }
  std::stable_sort(papers.begin(), papers.end(), [](const Paper& a, const Paper& b) {
    return std::tie(a.Width, a.Height) < std::tie(b.Width, b.Height);
  });
  return papers;
}

// Trays and papers of one printer, asked within `limit`; returns false when
// the scheduler did not answer (the connection is then of no further use).
bool Describe(Conn& conn, const RawPrinter& raw, Info& info, std::chrono::nanoseconds limit) {
  info.Papers = StandardPapers();
  ipp::Message req = ipp::Request(ipp::kGetPrinterAttributes);
  req.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", cupsconn::PrinterURI(raw.Name));
  req.Add(ipp::kOperationGroup, ipp::kKeyword, "requested-attributes",
          {"media-col-database", "media-supported", "media-source-supported"});
  auto resp = conn.Do(std::move(req), cupsconn::PrinterPath(raw.Name), limit);
  if (!resp) return !conn.Broken();
  if (cupsconn::Failed(*resp)) return true;
  if (const ipp::Attribute* sources = resp->Find("media-source-supported", ipp::kPrinterGroup)) {
    std::vector<std::string> trays;
    for (const ipp::Value& v : sources->Values) {
      if (!v.Text.empty()) trays.push_back(v.Text);
    }
    if (!trays.empty()) info.Trays = std::move(trays);
  }
  std::vector<Paper> papers = PapersOf(*resp);
  if (!papers.empty()) info.Papers = std::move(papers);
  return true;
}

// A job's state in the form SpoolJob keeps, from the job's attributes.
SpoolJob JobOf(const ipp::Group& g) {
  SpoolJob job;
  for (const ipp::Attribute& a : g.Attrs) {
    if (a.Values.empty()) continue;
    if (a.Name == "job-id") {
      job.ID = static_cast<uint32_t>(std::max(0, a.Int()));
    } else if (a.Name == "job-state") {
      job.Status = JobStatusBits(a.Int());
    } else if (a.Name == "job-name") {
      job.Document = a.Text();
    } else if (a.Name == "time-at-creation") {
      job.Created = a.Int();
    }
  }
  return job;
}

base::Error QueueError(const std::string& printer_name, const base::Error& cause) {
  return base::Error(
      fmt::format("cannot read the queue of {}: {}", base::Quote(printer_name), cause.Message()),
      cause);
}

}  // namespace

base::Result<std::vector<Info>> List() {
  return List(base::Context::Background()->WithTimeout(kListLimit));
}

base::Result<std::vector<Info>> List(const base::ContextPtr& ctx) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Error::Wrap("cannot list the printers", cause));
  };
  auto conn = Conn::Open();
  if (!conn) return fail(conn.error());
  // Each request within the time left; one under way ends when it runs out.
  auto limit = [&] {
    return std::min<std::chrono::nanoseconds>(cupsconn::kRequestLimit,
                                              ctx->Remaining(cupsconn::kRequestLimit));
  };
  base::OnDoneGuard end(ctx, [c = conn->get()] { c->Shutdown(); });
  if (ctx->Done()) return fail(*ctx->Cause());
  auto printers = GetPrinters(**conn, limit());
  if (!printers) return fail(ctx->Done() ? *ctx->Cause() : printers.error());
  std::vector<Info> out;
  bool answering = true;
  for (const RawPrinter& raw : *printers) {
    Info info;
    info.Name = raw.Name;
    info.IsDefault = raw.IsDefault;
    info.Papers = StandardPapers();
    // A scheduler that stopped answering would make every further printer
    // wait the full time limit as well; past the listing's time, the rest
    // go with what is known of them.
    answering = answering && !ctx->Done();
    if (answering) answering = Describe(**conn, raw, info, limit());
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<std::vector<Status>> Statuses() {
  auto printers = cupsconn::WithConn([](Conn& conn) { return GetPrinters(conn); });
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
  auto conn = Conn::Open();
  if (!conn) return base::Fail(QueueError(printer_name, conn.error()));
  ipp::Message req = ipp::Request(ipp::kGetJobs);
  req.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", cupsconn::PrinterURI(printer_name));
  req.Add(ipp::kOperationGroup, ipp::kName, "requesting-user-name", cupsconn::User());
  req.Add(ipp::kOperationGroup, ipp::kKeyword, "which-jobs", "all");
  req.Add(ipp::kOperationGroup, ipp::kKeyword, "requested-attributes",
          {"job-id", "job-state", "job-name", "time-at-creation"});
  auto resp = cupsconn::Ask(**conn, std::move(req), "/");
  if (!resp) return base::Fail(QueueError(printer_name, resp.error()));
  std::vector<SpoolJob> out;
  for (const ipp::Group& g : resp->Groups) {
    if (g.Tag != ipp::kJobGroup) continue;
    SpoolJob job = JobOf(g);
    if (job.ID != 0) out.push_back(std::move(job));
  }
  return out;
}

base::Result<std::optional<SpoolJob>> JobByID(const std::string& printer_name, uint32_t job_id) {
  // The job's attributes, or none for a job the server does not know.
  auto ask = [&](Conn& conn) -> base::Result<std::optional<SpoolJob>> {
    ipp::Message req = ipp::Request(ipp::kGetJobAttributes);
    req.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", "ipp://localhost/");
    req.Add(ipp::kOperationGroup, ipp::kInteger, "job-id", static_cast<int32_t>(job_id));
    req.Add(ipp::kOperationGroup, ipp::kName, "requesting-user-name", cupsconn::User());
    req.Add(ipp::kOperationGroup, ipp::kKeyword, "requested-attributes",
            {"job-id", "job-state", "job-name"});
    auto resp = conn.Do(std::move(req), "/");
    if (!resp) return base::Fail(resp.error());
    if (resp->Code == ipp::kNotFound) return std::optional<SpoolJob>();
    if (cupsconn::Failed(*resp)) return base::Fail(cupsconn::StatusError(*resp));
    for (const ipp::Group& g : resp->Groups) {
      if (g.Tag != ipp::kJobGroup || !g.Find("job-state")) continue;
      SpoolJob job = JobOf(g);
      job.ID = job_id;
      job.Created = 0;
      return std::optional<SpoolJob>(job);
    }
    return std::optional<SpoolJob>();
  };
  auto job = cupsconn::WithConn(ask);
  if (!job) return base::Fail(QueueError(printer_name, job.error()));
  return job;
}

base::Status CancelJob(const std::string& printer_name, uint32_t job_id) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Error(fmt::format("cannot cancel job {} on {}: {}", job_id,
                                              base::Quote(printer_name), cause.Message()),
                                  cause));
  };
  auto conn = Conn::Open();
  if (!conn) return fail(conn.error());
  ipp::Message req = ipp::Request(ipp::kCancelJob);
  req.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", cupsconn::PrinterURI(printer_name));
  req.Add(ipp::kOperationGroup, ipp::kInteger, "job-id", static_cast<int32_t>(job_id));
  req.Add(ipp::kOperationGroup, ipp::kName, "requesting-user-name", cupsconn::User());
  auto resp = (*conn)->Do(std::move(req), "/jobs/");
  if (!resp) return fail(resp.error());
  if (cupsconn::Failed(*resp)) return fail(cupsconn::StatusError(*resp));
  return base::Ok();
}

}  // namespace printing
