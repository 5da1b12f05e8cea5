// Printing one PDF document: the printing engine Printer, print failures
// with their codes, job names, and the spool follower operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "printing/settings.h"
#include "printing/spool.h"
#include "printing/submit.h"

namespace printing {

// Codes of print failures.
inline constexpr char kPrintFailed[] = "print_failed";
inline constexpr char kPrinterNotFound[] = "printer_not_found";
inline constexpr char kPrintTimeout[] = "print_timeout";
// Names the Windows print program on every platform (here: lp missing):
// the hub, the app and the tray know the problem by this code.
inline constexpr char kSumatraMissing[] = "sumatra_missing";

// Marks the errors made by MakeFailure.
inline const base::ErrorTag kFailureTag{"print failure"};

// A print failure: a code and its cause. As a base::Error its text is
// "<code>: <cause>", its code() is the code, and it wraps the cause.
struct Failure {
  std::string Code;
  base::Error Err;
};
base::Error MakeFailure(std::string_view code, base::Error cause);
// The first Failure in `err` or the causes it wraps.
std::optional<Failure> FindFailure(const base::Error& err);
// Its code, or "print_failed" when the chain holds no Failure.
std::string FailureCode(const base::Error& err);

// The print program. A configured path must name an existing file.
// On Windows: "SumatraPDF not found at %s: %w"; with none configured, the
// first of the files "SumatraPDF*.exe" beside this executable in the byte
// order of their names (PickSumatra), else "SumatraPDF not found next to %s"
// with the executable's path. Elsewhere: "print program not found at %s:
// %w"; none is configured by default, the result is then empty, and
// documents go to the print server without a program (see Printer), so
// nothing can be missing.
base::Result<std::string> FindSumatra(const std::string& configured);
// Of the names in a folder, the first "SumatraPDF*.exe" in byte order.
std::optional<std::string> PickSumatra(const std::vector<std::string>& names);
// CUPS's lp command in the folders of PATH ("print program lp not found on
// PATH %q"), for those who want to run it. Not on Windows.
base::Result<std::string> FindLP();

// The name of a print job and of its PDF file: the parts joined by spaces,
// control characters and <>:"/\|?* removed, dots and spaces trimmed, at most
// 100 bytes (never a split UTF-8 sequence), "document" when nothing is left.
std::string JobName(const std::vector<std::string>& parts);

// Whether a spooler document name `queued` names the document `want`
// (folders, letter case and a ".pdf" ending ignored). Never for an empty want.
bool SameDocument(std::string_view queued, std::string_view want);

// The printers' names as one listing gave them, kept for the printer check
// of the prints that follow it closely. Shared by the copies of a Printer.
class PrinterNames {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string Name;
    bool IsDefault = false;
  };
  // The names listed at or after `since`; none when the last listing is
  // older or there was none.
  std::optional<std::vector<Entry>> Since(Clock::time_point since) const;
  void Put(std::vector<Entry> names, Clock::time_point at);

 private:
  mutable base::Mutex mu_;
  std::vector<Entry> names_ GUARDED_BY(mu_);
  Clock::time_point at_ GUARDED_BY(mu_){};
  bool have_ GUARDED_BY(mu_) = false;
};

// The printing engine. Build it, fill what you need, then only read it; it
// may be used from several threads. Unset operations use the CUPS ones of
// spool.h and submit.h and base::RunCommand; without ListPrintersFn, the
// printer check before a print reads the names from Statuses (one request to
// cupsd).
//
// Without a print program (SumatraPath empty, the default) a document goes
// to cupsd as an IPP Print-Job with the attributes lp would send, and the
// answer names the job. With one, that program is run with lp's arguments
// (LPArgs) on a private copy of the document, as an lp of one's own would
// be.
//
// The printer check is answered from a listing at most `names_fresh` old
// when that listing holds the printer. A printer missing from it is always
// asked for again, and a print command that fails after a check answered
// from an earlier listing checks once more, so printer_not_found is given
// exactly when the printer is not installed at the time of the print.
struct Printer {
  std::string SumatraPath;                // the print program, from FindSumatra; "": none
  std::chrono::nanoseconds Timeout{};     // one print command; zero means 120 s
  std::string DevCopyFolder;              // when set, a copy of every printed PDF
  std::chrono::nanoseconds NamesFresh{};  // zero means 5 s; negative: always ask
  std::shared_ptr<PrinterNames> Names = std::make_shared<PrinterNames>();

  std::function<base::Result<std::vector<Info>>()> ListPrintersFn;
  // Runs the print command; returns its output (stdout and stderr merged) on
  // success.
  std::function<base::Result<std::string>(const base::ContextPtr&, const std::string& program,
                                          const std::vector<std::string>& args)>
      RunFn;
  // Hands a document to the print server when there is no print program.
  std::function<base::Result<Submitted>(const base::ContextPtr&, const JobRequest&,
                                        const Document&)>
      SubmitFn;
  std::function<base::Result<std::vector<SpoolJob>>(const std::string& printer_name)> ListJobsFn;
  std::function<base::Result<std::vector<Status>>()> ListStatusesFn;
  std::function<base::Status(const std::string& printer_name, uint32_t job_id)> CancelJobFn;

  // Prints `pdf` with `s` under the job name made of `job_name`. Every error
  // is a Failure (print_failed, printer_not_found, print_timeout).
  base::Status Print(const base::ContextPtr& ctx, std::string_view pdf, const Settings& s,
                     const std::string& job_name) const;
  // The same for a document given by its file or its bytes.
  base::Status Print(const base::ContextPtr& ctx, const Document& doc, const Settings& s,
                     const std::string& job_name) const;
  // The same print, then the job it left in the spooler: the job ID the
  // print server or the program (lp's request ID) answers with, else (one
  // request for the printer's jobs) the newest job of the printer with the
  // same document name that the spooler took after the print began. On
  // Windows, where SumatraPDF names no job, the printer's queue is read
  // before and after the print: the largest ID of the document's name that
  // was not there before. The Failure on failure; job_id 0 when the job was
  // not found.
  base::Result<SpoolRef> PrintTracked(const base::ContextPtr& ctx, std::string_view pdf,
                                      const Settings& s, const std::string& job_name) const;
  base::Result<SpoolRef> PrintTracked(const base::ContextPtr& ctx, const Document& doc,
                                      const Settings& s, const std::string& job_name) const;

  // Spool follower. An error means the queue could not be read (ask again).
  base::Result<SpoolState> CheckSpool(const SpoolRef& ref) const;
  // Deletes the job; nothing to do for job_id 0.
  base::Status CancelSpool(const SpoolRef& ref) const;

  // Internal steps, public for tests.
  // `recent`: whether a recent listing may answer.
  base::Status CheckPrinter(const std::string& name, bool recent = false) const;
  std::string DefaultName() const;
  base::Result<std::vector<SpoolJob>> ListJobs(const std::string& printer_name) const;
  std::vector<std::string> PrinterProblems(const std::string& printer_name) const;

 private:
  // PrintTracked where the print program names no job (Windows).
  base::Result<SpoolRef> PrintFindingNewJob(const base::ContextPtr& ctx, const Document& doc,
                                            const Settings& s, const std::string& job_name,
                                            SpoolRef ref) const;
};

}  // namespace printing
