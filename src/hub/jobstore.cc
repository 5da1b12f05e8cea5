#include "hub/jobstore.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>

#include "base/files.h"

namespace hub {

namespace {

using Clock = std::chrono::system_clock;

// The state folder belongs to the user running the agent alone.
base::Status SecureDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, base::kPrivateDir); !st) return st;
  return base::SetPerm(dir, base::kPrivateDir);
}

// The same failure without its tag, for a write whose result nobody names.
base::Error Untagged(const base::Error& e) { return base::Error(e.Message()).WithErrno(e.Errno()); }

// Deletes the entries of folder `dir` whose names `stale` picks; a folder
// that cannot be read is left alone.
void RemoveFilesIf(const std::string& dir, const std::function<bool(std::string_view)>& stale) {
  auto names = base::ListDir(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (stale(name)) (void)base::RemoveFile(base::JoinPath(dir, name));
  }
}

// Moves every entry of folder `from` into folder `to` (made when missing).
// An entry of the same name in `to` is replaced: PDF names are made from
// job IDs, so it held the same job.
struct Moved {
  int64_t Done = 0;
  int64_t Failed = 0;
};
Moved MoveFilesInto(const std::string& from, const std::string& to) {
  Moved m;
  auto names = base::ListDir(from);
  if (!names || names->empty()) return m;
  const bool made = base::MakeDirs(to, base::kPrivateDir).has_value();
  for (const auto& name : *names) {
    if (made && base::Rename(base::JoinPath(from, name), base::JoinPath(to, name))) {
      ++m.Done;
    } else {
      ++m.Failed;
    }
  }
  return m;
}

}  // namespace

std::string JobStore::PdfPath(const std::string& job_id) const {
  return base::JoinPath(base::JoinPath(dir_, kPendingDirName), PdfName(job_id));
}

std::string JobStore::SparePdfPath() const {
  return base::JoinPath(base::JoinPath(dir_, kPendingDirName), ".spare");
}

base::Status JobStore::Save() {
  if (dir_.empty()) return base::Ok();
  // Saves asked for while another is being written share the next write:
  // it copies the sets after all their changes were made, so its result is
  // each one's. A caller returns only after a write that holds its change
  // has finished, as with a write of its own.
  uint64_t mine;
  {
    std::lock_guard lock(mu_);
    mine = ++save_asked_;
  }
  std::lock_guard save(save_mu_);
  if (save_done_ >= mine) return save_result_;
  // The sets keep each entry's JSON text: the file is joined from those
  // pieces, so a save costs a copy of the text, not an encoding of every
  // entry.
  std::string text;
  text.reserve(last_save_size_ + 4096);
  uint64_t covers;
  {
    std::lock_guard lock(mu_);
    covers = save_asked_;
    text += R"({"version":)";
    text += std::to_string(kStateVersion);
    text += R"(,"seen":)";
    seen_.AppendJSON(text);
    text += R"(,"reports":)";
    reports_.AppendJSON(text);
    text += R"(,"pending":)";
    pending_.AppendJSON(text);
    text += R"(,"watching":)";
    watching_.AppendJSON(text);
    text += R"(,"sessionEnded":)";
    text += EncodeStateTime(session_ended_);
    text += '}';
  }
  last_save_size_ = text.size();
  // The file is rewritten through a spare kept open between writes: no
  // file is made or removed per save.
  if (!state_file_) state_file_.emplace(base::JoinPath(dir_, kStateFileName), 0600);
  save_result_ = state_file_->Write(text);
  save_done_ = covers;
  ++save_writes_;
  return save_result_;
}

base::Result<std::vector<PendingJob>> JobStore::Load() {
  if (dir_.empty()) return std::vector<PendingJob>{};
  auto prepare_failed = [&](const base::Error& e) {
    return base::Fail(
        base::Error::Wrap(fmt::format("cannot prepare the state folder {}", dir_), e));
  };
  if (auto st = SecureDir(dir_); !st) return prepare_failed(st.error());
  const std::string pending_dir = base::JoinPath(dir_, kPendingDirName);
  if (auto st = base::MakeDirs(pending_dir, 0700); !st) return prepare_failed(st.error());
  const std::string path = base::JoinPath(dir_, kStateFileName);
  std::vector<PendingJob> jobs;
  bool set_aside = false;
  auto data = base::ReadFile(path);
  if (!data && !data.error().IsNotExist()) {
    return base::Fail(base::Error::Wrap(fmt::format("cannot read {}", path), data.error()));
  }
  if (data) {
    auto state = DecodeState(*data);
    if (!state || state->Version != kStateVersion) {
      const std::string bad = path + ".bad";
      (void)base::Rename(path, bad);
      set_aside = true;
      std::vector<base::Attr> attrs{{"file", bad}};
      attrs.emplace_back("error", state ? std::string() : state.error().Message());
      log_.Error(
          "The agent's state file was unreadable and was set aside; a job the app sends again "
          "could print twice",
          std::move(attrs));
    } else {
      std::lock_guard lock(mu_);
      for (const auto& id : state->Seen) seen_.Add(id);
      for (const auto& r : state->Reports) reports_.Restore(r.Report, r.At);
      for (const auto& p : state->Pending) {
        pending_.Add(p);
        labels_.Set(p.Job.JobID, LabelOf(p.Job));
      }
      for (const auto& w : state->Watching) {
        watching_.Add(w);
        labels_.Set(w.JobID, w.Label);
      }
      session_ended_ = state->SessionEnded;
      jobs = std::move(state->Pending);
    }
  }
  // Temporary files of a state write cut short by a crash.
  const std::string prefix = std::string(".") + kStateFileName + "-";
  RemoveFilesIf(dir_, [&](std::string_view name) { return name.starts_with(prefix); });
  if (set_aside) {
    // The set-aside file may name jobs already confirmed to the app, which
    // will not send them again: their PDFs are kept beside it, not swept.
    const std::string kept = base::JoinPath(dir_, std::string(kPendingDirName) + ".bad");
    (void)base::RemoveFile(SparePdfPath());  // a finished job's: no job to keep
    if (Moved m = MoveFilesInto(pending_dir, kept); m.Done + m.Failed > 0) {
      std::vector<base::Attr> attrs{{"folder", kept}, {"files", m.Done}};
      if (m.Failed > 0) attrs.emplace_back("not_moved", m.Failed);
      log_.Error(
          "Jobs waiting to print were set aside with the state file and will not print; their "
          "PDFs are kept",
          std::move(attrs));
    }
    return jobs;
  }
  // Files no pending job names: PDFs of an intake that failed or of a job
  // finished while its state could not be saved, and temporary files of a
  // write cut short.
  std::set<std::string> named;
  for (const auto& p : jobs) named.insert(PdfName(p.Job.JobID));
  RemoveFilesIf(pending_dir, [&](std::string_view name) {
    return name != "." && name != ".." && !named.contains(std::string(name));
  });
  return jobs;
}

bool JobStore::Known(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  return seen_.Contains(job_id);
}

base::Status JobStore::Keep(const Job& job, std::string_view pdf) {
  return KeepPlaced(
      job, [&](const std::string& path) { return base::WriteFileAtomic(path, pdf, 0600); });
}

base::Status JobStore::KeepPlaced(
    const Job& job, const std::function<base::Status(const std::string& path)>& place) {
  // The PDF goes first, so that no saved state names a job without its
  // file. A failure here leaves no state naming the job, whatever step
  // failed, so the tag of a late failure is dropped.
  if (!dir_.empty()) {
    if (auto st = place(PdfPath(job.JobID)); !st) return base::Fail(Untagged(st.error()));
  }
  return KeepAll({job});
}

base::Status JobStore::KeepAll(const std::vector<Job>& jobs) {
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const Job& job : jobs) {
      seen_.Add(job.JobID);
      pending_.Add(PendingJob{job, false});
      labels_.Set(job.JobID, LabelOf(job));
      received_.Mark(job.JobID, now);
    }
  }
  auto st = Save();
  if (!st && !st.error().Is(base::kReplacedNotSynced)) {
    std::lock_guard lock(mu_);
    for (const Job& job : jobs) {
      pending_.Remove(job.JobID);
      seen_.Remove(job.JobID);
    }
  }
  return st;
}

base::Status JobStore::MarkStarted(const std::string& job_id) {
  {
    std::lock_guard lock(mu_);
    pending_.MarkStarted(job_id);
  }
  return Save();
}

base::Result<std::string> JobStore::ReadPdf(const std::string& job_id) const {
  if (dir_.empty()) return base::Fail(base::Error("no state folder"));
  auto pdf = base::ReadFile(PdfPath(job_id));
  if (pdf && pdf->empty()) return base::Fail(base::Error("the file is empty"));
  return pdf;
}

base::Status JobStore::CheckPdf(const std::string& job_id) const {
  if (dir_.empty()) return base::Fail(base::Error("no state folder"));
  const std::string path = PdfPath(job_id);
  auto st = base::Stat(path);
  if (!st) return base::Fail(st.error());
  if (!st->Regular || st->Size == 0) return base::Fail(base::Error("the file is empty"));
  return base::Ok();
}

base::Status JobStore::Unstart(const std::string& job_id) {
  {
    std::lock_guard lock(mu_);
    pending_.MarkStarted(job_id, false);
  }
  return Save();
}

base::Status JobStore::Finish(const Report& r, const std::optional<WatchedJob>& w,
                              const std::string& start_next) {
  {
    std::lock_guard lock(mu_);
    reports_.Add(r);
    if (w) watching_.Add(*w);
    pending_.Remove(r.JobID);
    if (!start_next.empty()) pending_.MarkStarted(start_next);
  }
  auto st = Save();
  if (st && !dir_.empty()) {
    // Emptied before it is moved: the document stays under no name, and
    // the next job's document takes the file over (EmptyFile's cut is no
    // more synced than a removal would be; a start sweeps either).
    const std::string pdf = PdfPath(r.JobID);
    if (!base::EmptyFile(pdf) || !base::Rename(pdf, SparePdfPath())) (void)base::RemoveFile(pdf);
  }
  return st;
}

base::Status JobStore::AddReport(const Report& r) {
  {
    std::lock_guard lock(mu_);
    reports_.Add(r);
  }
  return Save();
}

base::Status JobStore::EndWatch(const Report& r) { return EndWatches({r}); }

base::Status JobStore::EndWatches(const std::vector<Report>& rs) {
  if (rs.empty()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    for (const Report& r : rs) {
      watching_.Remove(r.JobID);
      reports_.Add(r);
    }
  }
  return Save();
}

void JobStore::SetWaiting(const std::string& job_id, const std::string& reason) {
  std::lock_guard lock(mu_);
  watching_.SetWaiting(job_id, reason);
}

std::vector<WatchedJob> JobStore::Watching() const {
  std::lock_guard lock(mu_);
  return watching_.List();
}

std::vector<Report> JobStore::ReportsOf(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  return reports_.ForJob(job_id);
}

std::vector<SavedReport> JobStore::Reports() const {
  std::lock_guard lock(mu_);
  return reports_.List();
}

std::vector<Report> JobStore::ReportsToResend(std::chrono::nanoseconds window) const {
  std::lock_guard lock(mu_);
  if (session_ended_ == base::SysTime{}) {
    std::vector<Report> out;
    for (auto& s : reports_.List()) out.push_back(std::move(s.Report));
    return out;
  }
  return reports_.Since(session_ended_ -
                        std::chrono::duration_cast<base::SysTime::duration>(window));
}

base::SysTime JobStore::SessionEnded() const {
  std::lock_guard lock(mu_);
  return session_ended_;
}

base::Status JobStore::EndSession(base::SysTime at) {
  {
    std::lock_guard lock(mu_);
    session_ended_ = at;
  }
  return Save();
}

bool JobStore::HasPending() const {
  std::lock_guard lock(mu_);
  return !pending_.Empty();
}

std::vector<PendingJob> JobStore::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.List();
}

std::vector<QueueItem> JobStore::Queue(base::SysTime now) const {
  std::lock_guard lock(mu_);
  std::vector<QueueItem> out;
  for (const PendingJob& p : pending_.List()) {
    out.push_back(QueueItem{p.Job.JobID, p.Started ? "sending" : "received",
                            received_.Get(p.Job.JobID).value_or(now), "", LabelOf(p.Job)});
  }
  for (const WatchedJob& w : watching_.List()) {
    JobLabel label = w.Label.empty() ? labels_.Get(w.JobID) : w.Label;
    out.push_back(QueueItem{w.JobID, w.Waiting.empty() ? "in_printer" : "waiting", w.SpooledAt,
                            w.Waiting, label});
  }
  return out;
}

}  // namespace hub
