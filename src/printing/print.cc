#include "printing/print.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace printing {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{120};

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The print command; its contract is in the header beside runCommand.
base::Result<std::string> runCommand(const base::ContextPtr& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
  base::CommandResult res;
  auto r = base::RunCommand(ctx, program, args, {}, &res);
  if (r) return std::move(r->output);
  std::string name = base::BaseName(program);
  std::string_view text = cutUTF8(base::TrimSpace(res.output), 300);
  if (text.empty())
    return base::Fail(
        base::Error(fmt::format("{} failed: {}", name, r.error().message()), r.error()));
  return base::Fail(
      base::Error(fmt::format("{} failed: {} ({})", name, r.error().message(), text), r.error()));
}

// A private folder for one print, removed with all it holds when the print
// ends, however it ends.
class JobFolder {
 public:
  static base::Result<std::unique_ptr<JobFolder>> Make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = base::JoinPath(tmp && *tmp ? tmp : "/tmp", "velpadro-job-XXXXXX");
    if (!::mkdtemp(pattern.data()))
      return base::Fail(base::Error::FromErrno("mkdtemp " + pattern, errno));
    return std::unique_ptr<JobFolder>(new JobFolder(pattern));
  }
  ~JobFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit JobFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

base::Status writePrivate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno("write " + path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno("close " + path, errno));
  return base::Ok();
}

base::Error cannotWrite(base::Error cause) {
  return MakeFailure(kPrintFailed, base::Error::Wrap("cannot write the PDF", std::move(cause)));
}

// lp's answer "request id is Mock-12 (1 file(s))": the printer and job ID.
std::optional<std::pair<std::string, uint32_t>> requestID(std::string_view output) {
  static const RE2 re(R"(request id is (\S+)-(\d+) )");
  std::string printer;
  uint32_t id = 0;
  if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), re, &printer, &id) ||
      id == 0) {
    return std::nullopt;
  }
  return std::make_pair(printer, id);
}

// One print; returns the print command's output.
base::Result<std::string> printOnce(const Printer& p, const base::ContextPtr& ctx,
                                    std::string_view pdf, const Settings& s,
                                    const std::string& job_name) {
  if (auto st = s.Validate(); !st) return base::Fail(MakeFailure(kPrintFailed, st.error()));
  if (auto st = s.CheckLPOptions(); !st) return base::Fail(MakeFailure(kPrintFailed, st.error()));
  if (auto st = p.checkPrinter(s.printer_name); !st) return base::Fail(st.error());

  auto folder = JobFolder::Make();
  if (!folder) return base::Fail(cannotWrite(folder.error()));
  std::string name = JobName({job_name});
  std::string path = base::JoinPath((*folder)->path(), name + ".pdf");
  if (auto st = writePrivate(path, pdf); !st) return base::Fail(cannotWrite(st.error()));

  auto limit = p.timeout > std::chrono::nanoseconds::zero() ? p.timeout : kDefaultTimeout;
  auto limited = ctx->WithTimeout(limit);
  std::vector<std::string> args = s.LPArgs(path, name);
  auto out =
      p.run ? p.run(limited, p.sumatra_path, args) : runCommand(limited, p.sumatra_path, args);
  if (!out) {
    auto why = limited->Err();
    limited->Cancel();
    if (why && why->Is(base::kDeadlineExceeded) && !ctx->Done()) {
      return base::Fail(MakeFailure(
          kPrintTimeout,
          base::Errorf("the print command did not finish in {}", base::FormatDuration(limit))));
    }
    return base::Fail(MakeFailure(kPrintFailed, out.error()));
  }
  limited->Cancel();
  if (!p.dev_copy_folder.empty()) {
    // A development aid only: a copy that cannot be written is no failure.
    (void)base::WriteFileAtomic(base::JoinPath(p.dev_copy_folder, name + ".pdf"), pdf, 0600);
  }
  return out;
}

}  // namespace

static base::Result<std::vector<std::pair<std::string, bool>>> printerNames(const Printer& p);

base::Error MakeFailure(std::string_view code, base::Error cause) {
  std::string text = fmt::format("{}: {}", code, cause.message());
  return base::Error(std::move(text), std::move(cause))
      .WithCode(std::string(code))
      .Tagged(kFailureTag);
}

std::optional<Failure> FindFailure(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause()) {
    if (e->tag() == &kFailureTag && e->cause()) return Failure{e->code(), *e->cause()};
  }
  return std::nullopt;
}

std::string FailureCode(const base::Error& err) {
  auto f = FindFailure(err);
  return f ? f->code : std::string(kPrintFailed);
}

base::Result<std::string> FindSumatra(const std::string& configured) {
  if (!configured.empty()) {
    struct stat st;
    if (::stat(configured.c_str(), &st) != 0) {
      base::Error cause = base::Error::FromErrno("stat " + configured, errno);
      return base::Fail(base::Error(
          fmt::format("print program not found at {}: {}", configured, cause.message()), cause));
    }
    return configured;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // never the current folder
    std::string candidate = base::JoinPath(dir, "lp");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Failf("print program lp not found on PATH {}", base::Quote(path ? path : ""));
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
  std::string_view name = trimChars(base::TrimSpace(kept), ". ");
  if (name.size() > 100) name = base::TrimSpace(cutUTF8(name, 100));
  if (name.empty()) return "document";
  return std::string(name);
}

bool sameDocument(std::string_view queued, std::string_view want) {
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

// The printers' names and which one is the default. Without a list_printers
// operation these come from Statuses: one request to cupsd, where List would
// also ask every printer for its trays and papers.
static base::Result<std::vector<std::pair<std::string, bool>>> printerNames(const Printer& p) {
  std::vector<std::pair<std::string, bool>> out;
  if (p.list_printers) {
    auto list = p.list_printers();
    if (!list) return base::Fail(list.error());
    for (const Info& i : *list) out.emplace_back(i.name, i.is_default);
  } else {
    auto list = Statuses();
    if (!list) return base::Fail(list.error());
    for (const Status& s : *list) out.emplace_back(s.name, s.is_default);
  }
  return out;
}

base::Status Printer::checkPrinter(const std::string& name) const {
  auto printers = printerNames(*this);
  if (!printers) return base::Ok();  // the print command will tell
  for (const auto& [printer, is_default] : *printers) {
    if (name.empty() ? is_default : base::EqualFold(printer, name)) return base::Ok();
  }
  if (name.empty())
    return base::Fail(
        MakeFailure(kPrinterNotFound, base::Error("this computer has no default printer")));
  return base::Fail(
      MakeFailure(kPrinterNotFound,
                  base::Errorf("printer {} is not installed on this computer", base::Quote(name))));
}

std::string Printer::defaultName() const {
  auto printers = printerNames(*this);
  if (!printers) return "";
  for (const auto& [printer, is_default] : *printers) {
    if (is_default) return printer;
  }
  return "";
}

base::Result<std::vector<SpoolJob>> Printer::listJobs(const std::string& printer_name) const {
  return list_jobs ? list_jobs(printer_name) : Jobs(printer_name);
}

std::vector<std::string> Printer::printerProblems(const std::string& printer_name) const {
  auto statuses = list_statuses ? list_statuses() : Statuses();
  if (!statuses) return {};
  for (const Status& s : *statuses) {
    if (base::EqualFold(s.name, printer_name)) return s.problems;
  }
  return {};
}

base::Status Printer::Print(const base::ContextPtr& ctx, std::string_view pdf, const Settings& s,
                            const std::string& job_name) const {
  auto out = printOnce(*this, ctx, pdf, s, job_name);
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Result<SpoolRef> Printer::PrintTracked(const base::ContextPtr& ctx, std::string_view pdf,
                                             const Settings& s, const std::string& job_name) const {
  SpoolRef ref;
  ref.printer = s.printer_name.empty() ? defaultName() : s.printer_name;
  ref.document = JobName({job_name});

  std::set<uint32_t> before;
  if (auto jobs = listJobs(ref.printer)) {
    for (const SpoolJob& j : *jobs) before.insert(j.id);
  }
  auto out = printOnce(*this, ctx, pdf, s, job_name);
  if (!out) return base::Fail(out.error());

  // lp names the job it made; trust that over a comparison of lists.
  if (auto id = requestID(*out)) {
    if (ref.printer.empty()) ref.printer = id->first;
    if (base::EqualFold(id->first, ref.printer)) {
      ref.job_id = id->second;
      return ref;
    }
  }
  if (auto jobs = listJobs(ref.printer)) {
    for (const SpoolJob& j : *jobs) {
      if (!before.contains(j.id) && sameDocument(j.document, ref.document))
        ref.job_id = std::max(ref.job_id, j.id);
    }
  }
  return ref;
}

base::Result<SpoolState> Printer::CheckSpool(const SpoolRef& ref) const {
  if (ref.job_id == 0) return SpoolState{.done = true};
  std::optional<SpoolJob> found;
  if (list_jobs) {
    auto jobs = list_jobs(ref.printer);
    if (!jobs) return base::Fail(jobs.error());
    for (const SpoolJob& j : *jobs) {
      if (j.id == ref.job_id && sameDocument(j.document, ref.document)) {
        found = j;
        break;
      }
    }
  } else {
    // One job, not the printer's whole history: CUPS keeps completed jobs,
    // and the watch asks about every followed job every few seconds.
    auto job = JobByID(ref.printer, ref.job_id);
    if (!job) return base::Fail(job.error());
    if (*job && sameDocument((*job)->document, ref.document)) found = *job;
  }
  return interpret(found, printerProblems(ref.printer));
}

base::Status Printer::CancelSpool(const SpoolRef& ref) const {
  if (ref.job_id == 0) return base::Ok();
  return cancel_job ? cancel_job(ref.printer, ref.job_id) : CancelJob(ref.printer, ref.job_id);
}

}  // namespace printing
