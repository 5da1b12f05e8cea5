// The hub client's memory of jobs: which IDs it accepted, the reports it
// made, the jobs accepted but not finished (their PDFs kept as files), the
// jobs followed in the spooler, and when the last caught-up session ended;
// saved to the state file after every change that matters and read back at
// start.
//
// Locks, always taken in this order: saveMu_ (one state-file write at a
// time), then mu_ (every set). A change that spans several sets (a job
// entering seen and pending, a job leaving pending with its report) happens
// under one hold of mu_, and Save copies the sets under one hold of it, so
// the file never holds half of such a change. No file is written and nothing
// outside is called with mu_ held. Every method is safe from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "hub/messages.h"
#include "hub/state.h"

namespace hub {

class JobStore {
 public:
  JobStore() = default;
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Sets the folder (empty: nothing is stored or loaded, and Keep writes no
  // file) and the logger. Call before Load, before other tasks use the store.
  void Init(std::string dir, base::Logger log) {
    dir_ = std::move(dir);
    log_ = std::move(log);
  }
  bool Persistent() const { return !dir_.empty(); }
  // The pending file of a job: "<dir>/pending/<PdfName>".
  std::string PdfPath(const std::string& job_id) const;
  // Where a finished job's file, emptied, is left for the next job's
  // document to take over ("<dir>/pending/.spare"): on ext4, making a file
  // among many recently removed ones costs far more than reusing one.
  // Nothing reads it; it never holds a document.
  std::string SparePdfPath() const;

  // Prepares the folder and restores the sets from the state file, then
  // removes files in the pending folder that no pending job names (left by
  // an intake that failed). Returns the pending jobs in file order. A
  // damaged or foreign state file is set aside as "state.json.bad" (logged)
  // and gives none; the pending folder's files, which it may name, are then
  // moved to "pending.bad" beside it, not removed (logged as an error).
  // Errors: the folder cannot be prepared, the file cannot be read.
  base::Result<std::vector<PendingJob>> Load();
  // Writes the state file from the sets; Ok at once without a folder.
  // Callers that ask while a write is under way share the next write.
  base::Status Save();
  // How many times the state file was written (for tests and benchmarks).
  uint64_t SaveWrites() {
    std::lock_guard save(save_mu_);
    return save_writes_;
  }

  // ---- intake ----
  bool Known(const std::string& job_id) const;
  // Stores a new job: its PDF file first, then seen and pending in one step,
  // then the state file. An error without base::kReplacedNotSynced left the
  // state file as it was: the job is forgotten again (its PDF file stays
  // until the next start, as another task's save may already name it).
  // With base::kReplacedNotSynced the state file names the job: it stays
  // stored and must be printed, but its safety on disk is not assured.
  base::Status Keep(const Job& job, std::string_view pdf);
  // The same with the PDF file put in place by `place`, given the job's
  // file path (only with a folder); it must leave the file synced.
  base::Status KeepPlaced(const Job& job,
                          const std::function<base::Status(const std::string& path)>& place);
  // Stores several new jobs whose PDF files are already at PdfPath, synced
  // with their folder: seen and pending in one step, then one write of the
  // state file. Errors as for Keep, for all of them at once.
  base::Status KeepAll(const std::vector<Job>& jobs);

  // ---- worker ----
  // Marks the job started and saves.
  base::Status MarkStarted(const std::string& job_id);
  // Takes back a started mark that no print followed, and saves.
  base::Status Unstart(const std::string& job_id);
  // The document of a pending job, read from its file.
  base::Result<std::string> ReadPdf(const std::string& job_id) const;
  // Whether a pending job's file is present and not empty.
  base::Status CheckPdf(const std::string& job_id) const;
  // Closes a job in one step: logs the report, follows the job when `w` is
  // given, takes it out of pending; then saves. Its PDF file is emptied and
  // goes to SparePdfPath only when that save succeeded (else the file on
  // disk may still name the job; the next start clears it). With
  // `start_next`, that pending
  // job is marked started in the same step, so one write serves the end of
  // one job and the start of the next.
  base::Status Finish(const Report& r, const std::optional<WatchedJob>& w,
                      const std::string& start_next = {});

  // ---- reports and the spooler watch ----
  // Logs a report with the current time and saves.
  base::Status AddReport(const Report& r);
  // Stops following a job and logs its final report in one step; saves.
  base::Status EndWatch(const Report& r);
  // The same for several jobs at once, in one step and one write.
  base::Status EndWatches(const std::vector<Report>& rs);
  void SetWaiting(const std::string& job_id, const std::string& reason);
  std::vector<WatchedJob> Watching() const;

  // ---- session ----
  std::vector<Report> ReportsOf(const std::string& job_id) const;
  // The whole report log with times, oldest first.
  std::vector<SavedReport> Reports() const;
  // Every logged report when no caught-up session ended yet, else those
  // made after its end minus `window`; oldest first.
  std::vector<Report> ReportsToResend(std::chrono::nanoseconds window) const;
  base::SysTime SessionEnded() const;
  // Notes the end of a caught-up session and saves.
  base::Status EndSession(base::SysTime at);

  bool HasPending() const;
  std::vector<PendingJob> Pending() const;
  // Pending jobs in order of arrival, then followed ones in order of adding.
  std::vector<QueueItem> Queue(base::SysTime now) const;

 private:
  friend class JobStorePeer;

  std::string dir_;  // set by Init
  base::Logger log_;

  std::mutex save_mu_;
  uint64_t save_done_ = 0;                 // guarded by save_mu_: saves the last write holds
  base::Status save_result_ = base::Ok();  // guarded by save_mu_: that write's result
  uint64_t save_writes_ = 0;               // guarded by save_mu_: state-file writes made
  size_t last_save_size_ = 0;              // guarded by save_mu_: bytes of the last write
  // guarded by save_mu_: the state file, made at the first write
  std::optional<base::RewrittenFile> state_file_;
  mutable std::mutex mu_;
  uint64_t save_asked_ = 0;        // guarded by mu_: saves asked for
  SeenSet seen_;                   // guarded by mu_
  ReportLog reports_;              // guarded by mu_
  PendingSet pending_;             // guarded by mu_
  WatchSet watching_;              // guarded by mu_
  LabelSet labels_;                // guarded by mu_
  ReceivedTimes received_;         // guarded by mu_
  base::SysTime session_ended_{};  // guarded by mu_
};

}  // namespace hub
