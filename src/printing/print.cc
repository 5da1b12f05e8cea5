#include "printing/print.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/regex.h"
#include "base/text.h"
#include "printing/program.h"

namespace printing {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{120};

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view CutUtF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The print command; its contract is in the header beside RunFn.
base::Result<std::string> RunPrintCommand(const base::ContextPtr& ctx, const std::string& program,
                                          const std::vector<std::string>& args) {
  base::CommandResult res;
  auto r = base::RunCommand(ctx, program, args, {}, &res);
  if (r) return std::move(r->Output);
  std::string name = base::BaseName(program);
  std::string_view text = CutUtF8(base::TrimSpace(res.Output), 300);
  if (text.empty())
    return base::Fail(
        base::Error(fmt::format("{} failed: {}", name, r.error().Message()), r.error()));
  return base::Fail(
      base::Error(fmt::format("{} failed: {} ({})", name, r.error().Message(), text), r.error()));
}

base::Status WritePrivate(const std::string& path, std::string_view data) {
  auto file = base::File::CreateNew(path, base::kPrivateFile);
  if (!file) return base::Fail(file.error());
  if (auto st = file->Write(data); !st) return st;
  return file->Close();
}

base::Error CannotWrite(base::Error cause) {
  return MakeFailure(kPrintFailed, base::Error::Wrap("cannot write the PDF", std::move(cause)));
}

// lp's answer "request id is Mock-12 (1 file(s))": the printer and job ID.
std::optional<std::pair<std::string, uint32_t>> RequestID(std::string_view output) {
  static const base::Regex re(R"(request id is (\S+)-(\d+) )");
  std::vector<std::string> groups;
  if (!re.PartialMatch(output, &groups).value_or(false)) return std::nullopt;
  const std::string& printer = groups[0];
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(groups[1].data(), groups[1].data() + groups[1].size(), id);
  if (ec != std::errc() || end != groups[1].data() + groups[1].size() || id == 0) {
    return std::nullopt;
  }
  return std::make_pair(printer, id);
}

// What a print that went well gives: the print program's output, or the
// job the print server named.
struct Handed {
  std::string Output;
  std::string Printer;  // with JobID: the queue the job went to
  uint32_t JobID = 0;
};

base::Error Timeout(std::chrono::nanoseconds limit) {
  return MakeFailure(kPrintTimeout, base::Errorf("the print command did not finish in {}",
                                                 base::FormatDuration(limit)));
}

// One print.
base::Result<Handed> PrintOnce(const Printer& p, const base::ContextPtr& ctx, const Document& doc,
                               const Settings& s, const std::string& job_name) {
  if (auto st = s.Validate(); !st) return base::Fail(MakeFailure(kPrintFailed, st.error()));
  if (auto st = CheckProgramSettings(s); !st)
    return base::Fail(MakeFailure(kPrintFailed, st.error()));
  // Where the spooler takes documents only from a print program, none is no
  // print at all.
  if (p.SumatraPath.empty() && !PrintsWithoutProgram())
    return base::Fail(MakeFailure(kSumatraMissing, base::Error("no print program to print with")));
  if (auto st = p.CheckPrinter(s.PrinterName, true); !st) return base::Fail(st.error());

  const std::string name = JobName({job_name});
  auto limit = p.Timeout > std::chrono::nanoseconds::zero() ? p.Timeout : kDefaultTimeout;
  Handed handed;
  base::Status sent;
  std::string pdf;                            // the bytes a print program or the copy is given
  std::optional<base::ScopedTempDir> folder;  // a print program's private copy
  auto limited = ctx->WithTimeout(limit);
  if (p.SumatraPath.empty()) {
    // Straight to the print server. With no printer named, the default one
    // of the listing the printer check read (which follows LPDEST and
    // PRINTER, as lp), else the server's.
    JobRequest job{.Printer = s.PrinterName.empty() ? p.DefaultName() : s.PrinterName,
                   .Title = name,
                   .DocumentName = name + ".pdf",
                   .S = s};
    auto id = p.SubmitFn ? p.SubmitFn(limited, job, doc) : SubmitJob(limited, job, doc);
    if (id) {
      handed.Printer = id->Printer;
      handed.JobID = id->JobID;
    } else {
      sent =
          base::Fail(base::Error::Wrap("the print server did not take the document", id.error()));
    }
  } else {
    auto bytes = DocumentBytes(doc);
    if (!bytes) {
      limited->Cancel();
      return base::Fail(
          MakeFailure(kPrintFailed, base::Error::Wrap("cannot read the PDF", bytes.error())));
    }
    pdf = std::move(*bytes);
    // A private folder for the print, removed with all it holds when the
    // print ends, however it ends.
    auto made = base::ScopedTempDir::Make("velpadro-job-");
    if (!made) {
      limited->Cancel();
      return base::Fail(CannotWrite(made.error()));
    }
    folder.emplace(std::move(*made));
    std::string path = *folder / (name + ".pdf");
    if (auto st = WritePrivate(path, pdf); !st) {
      limited->Cancel();
      return base::Fail(CannotWrite(st.error()));
    }
    std::vector<std::string> args = ProgramArgs(s, path, name);
    auto out = p.RunFn ? p.RunFn(limited, p.SumatraPath, args)
                       : RunPrintCommand(limited, p.SumatraPath, args);
    if (out) {
      handed.Output = std::move(*out);
    } else {
      sent = base::Fail(out.error());
    }
  }
  if (!sent) {
    auto why = limited->Err();
    // A request that gave up at the deadline itself may end a moment
    // before the context does.
    const auto deadline = limited->Deadline();
    const bool past = deadline && base::Context::Clock::now() >= *deadline;
    limited->Cancel();
    if (((why && why->Is(base::kDeadlineExceeded)) || (!why && past)) && !ctx->Done())
      return base::Fail(Timeout(limit));
    // The check may have been answered by an earlier listing: a printer
    // removed since then is printer_not_found, not a failed print.
    if (auto st = p.CheckPrinter(s.PrinterName, false); !st) return base::Fail(st.error());
    return base::Fail(MakeFailure(kPrintFailed, sent.error()));
  }
  limited->Cancel();
  if (!p.DevCopyFolder.empty()) {
    // A development aid only: a copy that cannot be written is no failure.
    if (!folder) {
      if (auto bytes = DocumentBytes(doc)) pdf = std::move(*bytes);
    }
    (void)base::WriteFileAtomic(base::JoinPath(p.DevCopyFolder, name + ".pdf"), pdf, 0600);
  }
  return handed;
}

}  // namespace

static base::Result<std::vector<PrinterNames::Entry>> PrinterNames(const Printer& p, bool recent);

base::Result<std::string> DocumentBytes(const Document& doc) {
  if (doc.Path.empty()) return std::string(doc.Bytes);
  return base::ReadFile(doc.Path);
}

base::Result<uint64_t> DocumentSize(const Document& doc) {
  if (doc.Path.empty()) return doc.Bytes.size();
  auto st = base::Stat(doc.Path);
  if (!st) return base::Fail(st.error());
  return st->Size;
}

base::Error MakeFailure(std::string_view code, base::Error cause) {
  std::string text = fmt::format("{}: {}", code, cause.Message());
  return base::Error(std::move(text), std::move(cause))
      .WithCode(std::string(code))
      .Tagged(kFailureTag);
}

std::optional<Failure> FindFailure(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->Cause()) {
    if (e->Tag() == &kFailureTag && e->Cause()) return Failure{e->Code(), *e->Cause()};
  }
  return std::nullopt;
}

std::string FailureCode(const base::Error& err) {
  auto f = FindFailure(err);
  return f ? f->Code : std::string(kPrintFailed);
}

std::optional<std::string> PickSumatra(const std::vector<std::string>& names) {
  std::optional<std::string> best;
  for (const std::string& n : names) {
    if (n.size() < 14 || !base::StartsWith(n, "SumatraPDF") || !base::EndsWith(n, ".exe")) continue;
    // Plain byte order: "SumatraPDF-3.5.exe" comes before "SumatraPDF.exe".
    if (!best || n < *best) best = n;
  }
  return best;
}

std::string JobName(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += parts[i];
  }
  std::string kept;
  for (char c : joined) {
    if (static_cast<unsigned char>(c) < 32) continue;
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) continue;
    kept += c;
  }
  std::string_view name = TrimChars(base::TrimSpace(kept), ". ");
  if (name.size() > 100) name = base::TrimSpace(CutUtF8(name, 100));
  if (name.empty()) return "document";
  return std::string(name);
}

bool SameDocument(std::string_view queued, std::string_view want) {
  if (want.empty()) return false;
  auto clean = [](std::string_view s) {
    size_t slash = s.find_last_of("/\\");
    if (slash != std::string_view::npos) s = s.substr(slash + 1);
    std::string lower = base::AsciiLower(base::TrimSpace(s));
    if (lower.size() >= 4 && base::EndsWith(lower, ".pdf")) lower.resize(lower.size() - 4);
    return lower;
  };
  return clean(queued) == clean(want);
}

std::optional<std::vector<PrinterNames::Entry>> PrinterNames::Since(Clock::time_point since) const {
  base::MutexLock lock(mu_);
  if (!have_ || at_ < since) return std::nullopt;
  return names_;
}

void PrinterNames::Put(std::vector<Entry> names, Clock::time_point at) {
  base::MutexLock lock(mu_);
  if (have_ && at < at_) return;  // a slower request that began earlier
  names_ = std::move(names);
  at_ = at;
  have_ = true;
}

// The printers' names and which one is the default. Without a ListPrintersFn
// operation these come from Statuses: one request to cupsd, where List would
// also ask every printer for its trays and papers. With `recent`, a listing
// no older than names_fresh answers instead.
static base::Result<std::vector<PrinterNames::Entry>> PrinterNames(const Printer& p, bool recent) {
  using Clock = PrinterNames::Clock;
  constexpr std::chrono::seconds kDefaultFresh{5};
  auto fresh = p.NamesFresh == std::chrono::nanoseconds::zero() ? kDefaultFresh : p.NamesFresh;
  if (recent && p.Names && fresh > std::chrono::nanoseconds::zero()) {
    auto since = Clock::now() - std::chrono::duration_cast<Clock::duration>(fresh);
    if (auto kept = p.Names->Since(since)) return std::move(*kept);
  }
  auto started = Clock::now();
  std::vector<PrinterNames::Entry> out;
  if (p.ListPrintersFn) {
    auto list = p.ListPrintersFn();
    if (!list) return base::Fail(list.error());
    for (const Info& i : *list) out.push_back({i.Name, i.IsDefault});
  } else {
    auto list = Statuses();
    if (!list) return base::Fail(list.error());
    for (const Status& s : *list) out.push_back({s.Name, s.IsDefault});
  }
  if (p.Names) p.Names->Put(out, started);
  return out;
}

namespace {

bool Holds(const std::vector<PrinterNames::Entry>& printers, const std::string& name) {
  return std::any_of(printers.begin(), printers.end(), [&](const PrinterNames::Entry& e) {
    return name.empty() ? e.IsDefault : SamePrinterName(e.Name, name);
  });
}

}  // namespace

base::Status Printer::CheckPrinter(const std::string& name, bool recent) const {
  auto printers = PrinterNames(*this, recent);
  if (!printers) return base::Ok();  // the print command will tell
  if (Holds(*printers, name)) return base::Ok();
  // An absence is never taken from an earlier listing.
  if (recent) return CheckPrinter(name, false);
  if (name.empty())
    return base::Fail(
        MakeFailure(kPrinterNotFound, base::Error("this computer has no default printer")));
  return base::Fail(
      MakeFailure(kPrinterNotFound,
                  base::Errorf("printer {} is not installed on this computer", base::Quote(name))));
}

std::string Printer::DefaultName() const {
  auto printers = PrinterNames(*this, true);
  if (!printers) return "";
  for (const auto& e : *printers) {
    if (e.IsDefault) return e.Name;
  }
  return "";
}

base::Result<std::vector<SpoolJob>> Printer::ListJobs(const std::string& printer_name) const {
  return ListJobsFn ? ListJobsFn(printer_name) : Jobs(printer_name);
}

std::vector<std::string> Printer::PrinterProblems(const std::string& printer_name) const {
  auto statuses = ListStatusesFn ? ListStatusesFn() : Statuses();
  if (!statuses) return {};
  for (const Status& s : *statuses) {
    if (SamePrinterName(s.Name, printer_name)) return s.Problems;
  }
  return {};
}

base::Status Printer::Print(const base::ContextPtr& ctx, std::string_view pdf, const Settings& s,
                            const std::string& job_name) const {
  return Print(ctx, Document{.Bytes = pdf}, s, job_name);
}

base::Status Printer::Print(const base::ContextPtr& ctx, const Document& doc, const Settings& s,
                            const std::string& job_name) const {
  auto out = PrintOnce(*this, ctx, doc, s, job_name);
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Result<SpoolRef> Printer::PrintTracked(const base::ContextPtr& ctx, std::string_view pdf,
                                             const Settings& s, const std::string& job_name) const {
  return PrintTracked(ctx, Document{.Bytes = pdf}, s, job_name);
}

base::Result<SpoolRef> Printer::PrintTracked(const base::ContextPtr& ctx, const Document& doc,
                                             const Settings& s, const std::string& job_name) const {
  SpoolRef ref;
  ref.Printer = s.PrinterName;
  ref.Document = JobName({job_name});
  if (FindsJobByQueueBefore()) return PrintFindingNewJob(ctx, doc, s, job_name, std::move(ref));

  // Whole seconds, as the spooler keeps its jobs' creation times.
  const int64_t began = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto out = PrintOnce(*this, ctx, doc, s, job_name);
  if (!out) return base::Fail(out.error());

  // The print server's answer names the job.
  if (out->JobID != 0) {
    ref.Printer = out->Printer;
    ref.JobID = out->JobID;
    return ref;
  }
  if (ref.Printer.empty()) ref.Printer = out->Printer;
  // lp names the job it made and the printer it went to (the default one
  // when none was named).
  if (auto id = RequestID(out->Output)) {
    if (ref.Printer.empty()) ref.Printer = id->first;
    if (base::EqualFold(id->first, ref.Printer)) {
      ref.JobID = id->second;
      return ref;
    }
  }
  if (ref.Printer.empty()) ref.Printer = DefaultName();
  if (auto jobs = ListJobs(ref.Printer)) {
    for (const SpoolJob& j : *jobs) {
      if (j.Created >= began && SameDocument(j.Document, ref.Document))
        ref.JobID = std::max(ref.JobID, j.ID);
    }
  }
  return ref;
}

base::Result<SpoolRef> Printer::PrintFindingNewJob(const base::ContextPtr& ctx, const Document& doc,
                                                   const Settings& s, const std::string& job_name,
                                                   SpoolRef ref) const {
  // The print program says nothing of the job it made: it is the newest job
  // of the document's name among those the queue did not hold before.
  if (ref.Printer.empty()) ref.Printer = DefaultName();
  std::vector<uint32_t> before;
  if (auto jobs = ListJobs(ref.Printer)) {
    for (const SpoolJob& j : *jobs) before.push_back(j.ID);
  }
  auto out = PrintOnce(*this, ctx, doc, s, job_name);
  if (!out) return base::Fail(out.error());
  if (auto jobs = ListJobs(ref.Printer)) {
    for (const SpoolJob& j : *jobs) {
      if (std::find(before.begin(), before.end(), j.ID) == before.end() &&
          SameDocument(j.Document, ref.Document))
        ref.JobID = std::max(ref.JobID, j.ID);
    }
  }
  return ref;
}

base::Result<SpoolState> Printer::CheckSpool(const SpoolRef& ref) const {
  if (ref.JobID == 0) return SpoolState{.Done = true};
  std::optional<SpoolJob> found;
  if (ListJobsFn) {
    auto jobs = ListJobsFn(ref.Printer);
    if (!jobs) return base::Fail(jobs.error());
    for (const SpoolJob& j : *jobs) {
      if (j.ID == ref.JobID && SameDocument(j.Document, ref.Document)) {
        found = j;
        break;
      }
    }
  } else {
    // One job, not the printer's whole history: CUPS keeps completed jobs,
    // and the watch asks about every followed job every few seconds.
    auto job = JobByID(ref.Printer, ref.JobID);
    if (!job) return base::Fail(job.error());
    if (*job && SameDocument((*job)->Document, ref.Document)) found = *job;
  }
  // The printer's problems matter only to a job whose own state decides
  // nothing: no request for them otherwise.
  SpoolState alone = Interpret(found, {});
  if (alone != SpoolState{}) return alone;
  return Interpret(found, PrinterProblems(ref.Printer));
}

base::Status Printer::CancelSpool(const SpoolRef& ref) const {
  if (ref.JobID == 0) return base::Ok();
  return CancelJobFn ? CancelJobFn(ref.Printer, ref.JobID) : CancelJob(ref.Printer, ref.JobID);
}

}  // namespace printing
