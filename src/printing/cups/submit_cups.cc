// Print-Job to cupsd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/text.h"
#include "printing/cups/cupsconn.h"
#include "printing/cups/jobattrs.h"
#include "printing/submit.h"

namespace printing {
namespace {

using Clock = std::chrono::steady_clock;

// When the caller's context has no deadline: the time lp is given.
constexpr auto kNoDeadlineLimit = std::chrono::minutes(2);
// How long a printer's defaults are used for the jobs that follow: prints in
// close succession ask for them once.
constexpr auto kDefaultsFresh = std::chrono::seconds(5);

// The defaults answers of the printers printed on lately, by server and
// printer name (letter case ignored, as cupsd does).
class DefaultsCache {
 public:
  // Scans every entry and returns a copy of the first whose server matches, whose printer name
  // matches ignoring case, and which is younger than kDefaultsFresh; stale entries are skipped
  // here and removed only by Put.
  std::optional<ipp::Message> Get(const cupsconn::Server& server, const std::string& printer) {
    base::MutexLock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.Server == server && base::EqualFold(e.Printer, printer) &&
          Clock::now() - e.At < kDefaultsFresh)
        return e.Defaults;
    }
    return std::nullopt;
  }
  void Put(const cupsconn::Server& server, const std::string& printer, ipp::Message defaults,
           Clock::time_point at) {
    base::MutexLock lock(mu_);
    // Drops the earlier entry for the same server and printer and any stale entry of any printer,
    // so the vector holds at most one entry per key and does not grow with printers no longer
    // used.
    std::erase_if(entries_, [&](const Entry& e) {
      return (e.Server == server && base::EqualFold(e.Printer, printer)) ||
             Clock::now() - e.At >= kDefaultsFresh;
    });
    entries_.push_back(Entry{server, printer, std::move(defaults), at});
  }

 private:
  struct Entry {
    cupsconn::Server Server;
    std::string Printer;
    ipp::Message Defaults;
    // The time the defaults were asked for, which freshness is counted from.
    Clock::time_point At;
  };
  base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

DefaultsCache& Defaults() {
  // Never deleted, so it stays usable while other statics are being destroyed.
  static DefaultsCache* cache = new DefaultsCache();  // lives as long as the process
  return *cache;
}

// The document as an upload: from its file, read as it is sent, or from
// memory.
class Source {
 public:
  // An empty path means the document is in memory: bytes_ then only views the caller's bytes,
  // which must outlive the upload.
  base::Status Open(const Document& doc) {
    if (doc.Path.empty()) {
      bytes_ = doc.Bytes;
      return base::Ok();
    }
    path_ = doc.Path;
    fd_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd_.ok()) return base::Fail(base::Error::FromErrno("open " + path_, errno));
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0)
      return base::Fail(base::Error::FromErrno("stat " + path_, errno));
    // Only a regular file has an st_size that gives the upload's length; directories, pipes and
    // devices are refused here rather than mid-send.
    if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path_);
    size_ = static_cast<uint64_t>(st.st_size);
    return base::Ok();
  }

  cupsconn::Upload Upload() {
    cupsconn::Upload up;
    // The size is fixed before sending: the file's size as of Open, or the length of the bytes.
    up.Size = fd_.ok() ? size_ : bytes_.size();
    // Captures this, so the Source must outlive the upload. Trace from memory: 10 bytes read with
    // n=4 give 4, 4, 2 and then 0, which ends the upload.
    up.Read = [this](char* buf, size_t n) -> base::Result<size_t> {
      if (!fd_.ok()) {
        size_t k = std::min(n, bytes_.size());
        std::memcpy(buf, bytes_.data(), k);
        bytes_.remove_prefix(k);
        return k;
      }
      for (;;) {
        ssize_t got = ::read(fd_.get(), buf, n);
        // Zero at end of file; a read cut short by a signal is simply tried again.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return base::Fail(base::Error::FromErrno("read " + path_, errno));
      }
    };
    return up;
  }

 private:
  std::string path_;
  base::Fd fd_;
  uint64_t size_ = 0;
  std::string_view bytes_;
};

base::Error Ended(const base::ContextPtr& ctx) {
  auto err = ctx->Err();
  // Falls back to a generic message when the context reports done but gives no error.
  return err ? *err : base::Error("context canceled");
}

// The print server's default printer.
base::Result<std::string> ServerDefault(cupsconn::Conn& conn, Clock::time_point deadline) {
  ipp::Message req = ipp::Request(ipp::kCupsGetDefault);
  req.Add(ipp::kOperationGroup, ipp::kKeyword, "requested-attributes", "printer-name");
  // Do takes the time left until the shared deadline, not the deadline itself.
  auto resp = conn.Do(std::move(req), "/", deadline - Clock::now());
  if (!resp) return base::Fail(resp.error());
  // Checked before Failed so that a server without a default printer gives this plain message
  // instead of a status error.
  if (resp->Code == ipp::kNotFound) return base::Fail(base::Error("no default printer"));
  if (cupsconn::Failed(*resp)) return base::Fail(cupsconn::StatusError(*resp));
  const ipp::Attribute* name = resp->Find("printer-name", ipp::kPrinterGroup);
  if (!name || name->Values.empty() || name->Text().empty())
    return base::Fail(base::Error("no default printer"));
  return name->Text();
}

}  // namespace

base::Result<Submitted> SubmitJob(const base::ContextPtr& ctx, const JobRequest& job,
                                  const Document& doc) {
  Source source;
  if (auto st = source.Open(doc); !st) return base::Fail(st.error());
  // Every request of this job shares one deadline: with no context deadline, all of them together
  // get two minutes from here.
  const Clock::time_point deadline = ctx->Deadline().value_or(Clock::now() + kNoDeadlineLimit);

  auto conn = cupsconn::Pool::Get().Take();
  if (!conn) return base::Fail(conn.error());
  Submitted out{.Printer = job.Printer};
  const std::string user = cupsconn::User();
  base::Result<ipp::Message> resp = base::Fail(base::Error("not sent"));
  {
    // The request ends at once when the context does.
    base::OnDoneGuard stop(ctx, [c = conn->get()] { c->Shutdown(); });
    // Checked once the guard is in place, so a context already ended fails before any request is
    // made.
    if (ctx->Done()) return base::Fail(Ended(ctx));
    if (out.Printer.empty()) {
      auto name = ServerDefault(**conn, deadline);
      // A failure caused by the guard's shutdown is reported as the context's end, not as a read
      // error.
      if (!name) return base::Fail(ctx->Done() ? Ended(ctx) : name.error());
      out.Printer = *name;
    }
    const std::string path = cupsconn::PrinterPath(out.Printer);
    const std::string uri = cupsconn::PrinterURI(out.Printer);

    // lp sends the printer's defaults with every job.
    base::Result<ipp::Message> defaults = base::Fail(base::Error("not asked"));
    // Keyed by the connection's server as well, so printers of the same name on two servers do not
    // share defaults.
    if (auto kept = Defaults().Get((*conn)->To(), out.Printer)) {
      defaults = std::move(*kept);
    } else {
      // Stamped before asking, so a slow answer counts as older by the time it took.
      const auto asked = Clock::now();
      ipp::Message ask = ipp::Request(ipp::kGetPrinterAttributes);
      ask.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", uri)
          .Add(ipp::kOperationGroup, ipp::kName, "requesting-user-name", user)
          .Add(ipp::kOperationGroup, ipp::kKeyword, "requested-attributes", "printer-defaults");
      defaults = (*conn)->Do(std::move(ask), path, deadline - Clock::now());
      // Only successful answers are kept; a failing printer is asked again on the next job.
      if (defaults && !cupsconn::Failed(*defaults))
        Defaults().Put((*conn)->To(), out.Printer, *defaults, asked);
    }
    if (!defaults || cupsconn::Failed(*defaults)) {
      // A failed defaults answer stands in for the Print-Job answer and leaves through the same
      // error checks below.
      resp = std::move(defaults);
    } else {
      ipp::Message req = ipp::Request(ipp::kPrintJob);
      req.Add(ipp::kOperationGroup, ipp::kURI, "printer-uri", uri)
          .Add(ipp::kOperationGroup, ipp::kName, "requesting-user-name", user)
          .Add(ipp::kOperationGroup, ipp::kName, "job-name", job.Title)
          .Add(ipp::kOperationGroup, ipp::kName, "document-name", job.DocumentName)
          // As lp: the scheduler finds the type itself.
          .Add(ipp::kOperationGroup, ipp::kMimeMediaType, "document-format",
               "application/octet-stream");
      // The job group is sent only when there are attributes for it.
      std::vector<ipp::Attribute> attrs = WithPrinterDefaults(JobAttributes(job.S), *defaults);
      if (!attrs.empty())
        req.Groups.push_back(ipp::Group{.Tag = ipp::kJobGroup, .Attrs = std::move(attrs)});
      // DoUpload takes the absolute deadline; the document is read from source while it is sent.
      resp = (*conn)->DoUpload(std::move(req), path, source.Upload(), deadline);
    }
  }
  // Checked after the guard is gone, so an error from a connection shut by the guard is reported
  // as the context's end.
  if (ctx->Done()) return base::Fail(Ended(ctx));
  if (!resp) return base::Fail(resp.error());
  // Reached only when the context is still live and an answer was read; an IPP error status still
  // leaves the connection reusable.
  cupsconn::Pool::Get().Put(std::move(*conn));
  if (cupsconn::Failed(*resp)) return base::Fail(cupsconn::StatusError(*resp));
  const ipp::Attribute* id = resp->Find("job-id", ipp::kJobGroup);
  // A missing or non-positive job-id leaves JobID as Submitted holds it by default.
  if (id && id->Int() > 0) out.JobID = static_cast<uint32_t>(id->Int());
  return out;
}

}  // namespace printing
