#include "hub/client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/hostname.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/process.h"
#include "base/scope.h"
#include "hub/dial_net.h"
#include "net/statuscodes.h"

namespace hub {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kWriteTimeout = 10s;
constexpr auto kHandshakeTimeout = 20s;
constexpr auto kDefaultMinBackoff = 1s;
constexpr auto kDefaultMaxBackoff = 15s;
constexpr auto kUpdateRequiredRetry = 1h;
constexpr auto kUnauthorizedRetry = 60s;
constexpr auto kLongSession = 30s;
constexpr auto kResendReportsFor = 1h;
constexpr auto kDefaultHeartbeatEvery = 60s;
constexpr auto kDefaultKeepaliveEvery = 5s;
constexpr auto kDefaultKeepaliveTimeout = 5s;
constexpr auto kDefaultWatchEvery = 5s;
// After printing a document larger than this, free memory goes back to the
// system.
constexpr size_t kReturnMemoryAfter = 1 << 20;
// Messages up to this size are also kept as sent (hello, update offers).
constexpr size_t kKeepTextBytes = 1 << 20;
constexpr auto kDefaultStuckAfter = 30min;

Client::Duration Or(Client::Duration d, Client::Duration fallback) {
  return d.count() == 0 ? fallback : d;
}

base::Error CtxErr(const base::ContextPtr& ctx) {
  auto e = ctx->Err();
  return e ? *e : base::Error("context canceled").Tagged(base::kCanceled);
}

}  // namespace

base::Error ErrUnauthorized() {
  return base::Error("the app refused this agent's token").Tagged(kUnauthorized);
}
base::Error ErrUpdateRequired() {
  return base::Error("the app requires a newer Velpadro agent").Tagged(kUpdateRequired);
}

// ---- client ----

Client::~Client() { JoinUpdates(true); }

base::Status Client::Run(const base::ContextPtr& ctx) {
  const Duration min_b = Or(MinBackoff, kDefaultMinBackoff);
  const Duration max_b = Or(MaxBackoff, kDefaultMaxBackoff);

  store_.Init(StateDir, Log);
  auto jobs = store_.Load();
  if (!jobs) return base::Fail(jobs.error());
  ResumePending(*jobs);

  auto run_ctx = ctx->Child();
  std::jthread worker_task([this, run_ctx] { Worker(run_ctx); });
  std::jthread watch_task;
  if (Spool) watch_task = std::jthread([this, run_ctx] { WatchSpooler(run_ctx); });
  // On every way out, an exception from a session or a hook included, the
  // tasks are told to stop before their threads are joined (this guard is
  // destroyed first), so a join never waits for a task still running.
  base::ScopeExit stop_tasks([&] {
    run_ctx->Cancel();
    worker_task = {};
    watch_task = {};
    JoinUpdates(true);
  });

  Duration backoff = min_b;
  while (true) {
    auto started = std::chrono::steady_clock::now();
    auto st = Session(ctx);
    if (ctx->Done()) break;
    base::Error err = st ? base::Error("the session ended") : st.error();

    Duration base_wait =
        std::chrono::steady_clock::now() - started > kLongSession ? min_b : backoff;
    Duration wait = base_wait;
    if (err.Is(kUnauthorized)) {
      Log.Error("Not connected: the app refused this agent's token. Pair the agent again.");
      wait = std::max<Duration>(max_b, kUnauthorizedRetry);
    } else if (err.Is(kUpdateRequired)) {
      Log.Error("Not connected: the app requires a newer Velpadro agent. Install the new version.",
                {{"protocol", kProtocolVersion}});
      wait = Or(UpdateRetry, kUpdateRequiredRetry);
    } else {
      Log.Warn("Disconnected from the app, will retry", {{"error", err}, {"retryIn", base_wait}});
    }
    if (OnDisconnect) OnDisconnect(err);

    Duration jittered = Jitter(wait);
    SetNextCheck(Clock::now() + std::chrono::duration_cast<Clock::duration>(jittered));
    if (!ctx->Sleep(jittered)) break;
    backoff = std::min<Duration>(max_b, 2 * base_wait);
    JoinUpdates(false);
  }
  return base::Fail(CtxErr(ctx));
}

Client::Duration Client::Jitter(Duration wait) {
  Duration half = wait / 2;
  std::lock_guard lock(rng_mu_);
  std::uniform_int_distribution<int64_t> dist(0, half.count());
  return half + Duration(dist(rng_));
}

base::SysTime Client::NextCheck() const {
  std::lock_guard lock(mu_);
  return next_check_;
}

void Client::SetNextCheck(base::SysTime t) {
  std::lock_guard lock(mu_);
  next_check_ = t;
}

void Client::SetConn(std::shared_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  conn_ = std::move(c);
}

std::shared_ptr<Conn> Client::CurrentConn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

void Client::EndSession() {
  if (auto st = store_.EndSession(Clock::now()); !st) {
    Log.Warn("The agent cannot save its state; some print reports will be sent again",
             {{"error", st.error()}});
  }
}

std::vector<std::string> Client::CurrentProblems(const base::Error* spooler_err) const {
  std::vector<std::string> out;
  if (Problems) out = Problems();
  if (spooler_err != nullptr) out.push_back("spooler_unavailable");
  return out;
}

Heartbeat Client::MakeHeartbeat() const {
  Heartbeat h;
  h.Version = Version;
  h.OS = OS;
  if (UpdateFailed) h.UpdateFailed = UpdateFailed();
  if (PrinterStatuses) {
    auto printers = PrinterStatuses();
    if (!printers) {
      h.Problems = CurrentProblems(&printers.error());
      Log.Warn("Printers' state unknown", {{"error", printers.error()}});
    } else {
      h.Problems = CurrentProblems(nullptr);
      h.Printers = std::move(*printers);
      if (h.Printers.size() > kMaxHeartbeatPrinters) h.Printers.resize(kMaxHeartbeatPrinters);
    }
  } else {
    h.Problems = CurrentProblems(nullptr);
  }
  return h;
}

base::Status Client::Write(const std::shared_ptr<Conn>& c, std::string_view text) {
  return c->WriteText(text, kWriteTimeout);
}

base::Status Client::Write(const std::shared_ptr<Conn>& c, const base::Result<std::string>& text) {
  if (!text) {
    Log.Error("A message to the app was not sent: it holds text that is not UTF-8",
              {{"error", text.error()}});
    return base::Ok();
  }
  return Write(c, std::string_view(*text));
}

base::Status Client::Session(const base::ContextPtr& ctx) {
  DialOptions opts;
  opts.Headers.emplace_back("Authorization", "Bearer " + Token);
  opts.Headers.emplace_back("X-Velpadro-Protocol", std::to_string(kProtocolVersion));
  if (PrinterStatuses) {
    auto printers = PrinterStatuses();
    auto codes = CurrentProblems(printers ? nullptr : &printers.error());
    if (!codes.empty()) {
      std::string joined;
      for (const auto& c : codes) joined += (joined.empty() ? "" : ",") + c;
      opts.Headers.emplace_back("X-Velpadro-Agent-Problems", joined);
    }
  }
  if (!Version.empty()) opts.Headers.emplace_back("X-Velpadro-Agent-Version", Version);
  std::string name = ComputerNameFn ? ComputerNameFn() : base::ComputerName();
  if (!name.empty()) opts.Headers.emplace_back("X-Velpadro-Computer-Name", name);
  opts.HandshakeTimeout = kHandshakeTimeout;
  opts.ReadLimit = kMaxMessageBytes;

  auto dialed = Dial ? Dial(ctx, URL, opts) : NetDialer()(ctx, URL, opts);
  if (!dialed) {
    if (dialed.error().Status == net::kStatusUnauthorized) return base::Fail(ErrUnauthorized());
    if (dialed.error().Status == net::kStatusUpgradeRequired)
      return base::Fail(ErrUpdateRequired());
    return base::Fail(base::Error::Wrap("cannot reach the app", dialed.error().Err));
  }
  std::shared_ptr<Conn> c = std::move(*dialed);
  SetConn(c);
  bool caught_up = false;
  auto beat_ctx = ctx->Child();
  std::jthread beat_task, ping_task;

  // Every way out: stop the session's tasks, forget and close the
  // connection, and note the end of a session that had caught up. Closing
  // before joining unblocks a task stuck in a write or a ping.
  base::ScopeExit cleanup([&] {
    beat_ctx->Cancel();
    SetConn(nullptr);
    c->Close();
    beat_task = {};
    ping_task = {};
    if (caught_up) EndSession();
  });
  base::OnDoneGuard close_on_stop(ctx, [c] { c->Close(); });

  for (const Report& r : store_.ReportsToResend(kResendReportsFor)) {
    if (auto st = Write(c, EncodeReport(r)); !st) {
      return base::Fail(base::Error::Wrap("cannot send the print reports", st.error()));
    }
  }
  caught_up = true;
  beat_task = std::jthread([this, beat_ctx, c] { Heartbeats(beat_ctx, c); });
  ping_task = std::jthread([this, beat_ctx, c] { Keepalive(beat_ctx, c); });

  // Where a job's document is decoded to while its message arrives: beside
  // the pending files (a start clears what a crash leaves there), or in the
  // temporary folder without a state folder.
  std::string incoming, reuse;
  if (store_.Persistent()) {
    incoming = base::JoinPath(base::JoinPath(StateDir, kPendingDirName), "incoming.pdf");
    reuse = store_.SparePdfPath();
  } else {
    incoming = base::JoinPath(base::TempRoot(),
                              fmt::format("velpadro-incoming-{}-{}.part", base::ProcessID(),
                                          static_cast<const void*>(this)));
  }
  // With a state folder, jobs are stored and confirmed by a task of their
  // own while this one reads on; it ends (after storing what it holds)
  // before the connection is closed.
  IntakeQueue intake;
  std::jthread intake_task;
  if (store_.Persistent()) {
    intake_task = std::jthread([this, ctx, c, &intake] { StoreJobs(ctx, c, intake); });
  }
  base::ScopeExit end_intake([&] {
    intake.Close();
    intake_task = {};
  });
  while (true) {
    JobStream stream(incoming, kMaxMessageBytes, reuse);
    // Small messages are kept as sent, for the hooks that take the text.
    std::string text;
    bool whole = true;
    std::optional<base::Error> bad;
    auto read = c->ReadPieces([&](std::string_view piece, bool) -> base::Status {
      if (whole && text.size() + piece.size() <= kKeepTextBytes) {
        text += piece;
      } else if (whole) {
        whole = false;
        std::string().swap(text);
      }
      if (bad) return base::Ok();
      if (auto st = stream.Write(piece); !st) bad = st.error();
      return base::Ok();
    });
    if (!read) {
      // A failed intake closes the connection: its error is the cause.
      if (auto failed = intake.Failure()) return base::Fail(*failed);
      return base::Fail(read.error());
    }
    base::Result<bj::value> parsed = bad ? base::Fail(*bad) : stream.Finish();
    std::string type;
    if (parsed && parsed->is_object()) {
      if (auto st = base::json::Read(parsed->get_object(), "type", type); !st)
        parsed = base::Fail(st.error());
    } else if (parsed) {
      parsed =
          base::Failf("json: cannot unmarshal {} into an object", base::json::TypeName(*parsed));
    }
    if (!parsed) {
      Log.Warn("Unreadable message from the app ignored", {{"error", parsed.error()}});
      continue;
    }
    if (!whole) text = bj::serialize(*parsed);
    if (type == "hello") {
      Hello h;
      if (auto hp = ParseHello(text); hp) h = std::move(*hp);
      if (h.Protocol != kProtocolVersion) {
        Log.Warn("The app speaks another protocol version",
                 {{"app", h.Protocol}, {"agent", kProtocolVersion}});
      }
      Log.Info("Connected to the app", {{"device", h.DeviceID}, {"shop", h.Shop}});
      if (OnHello) OnHello(h);
    } else if (type == "update") {
      if (OnUpdate) StartUpdate(ctx, std::move(text));
    } else if (type == "job") {
      std::string().swap(text);
      if (auto st = OnJob(ctx, c, *parsed, stream, intake_task.joinable() ? &intake : nullptr); !st)
        return st;
    } else {
      Log.Debug("Message type not handled", {{"type", type}});
    }
  }
}

void Client::Heartbeats(const base::ContextPtr& beat_ctx, const std::shared_ptr<Conn>& c) {
  const Duration period = Or(HeartbeatEvery, kDefaultHeartbeatEvery);
  do {
    auto st = Write(c, EncodeHeartbeat(MakeHeartbeat()));
    if (!st && !beat_ctx->Done()) Log.Warn("Heartbeat not sent", {{"error", st.error()}});
  } while (beat_ctx->Sleep(period));
}

void Client::Keepalive(const base::ContextPtr& beat_ctx, const std::shared_ptr<Conn>& c) {
  const Duration period = Or(KeepaliveEvery, kDefaultKeepaliveEvery);
  const Duration limit = Or(KeepaliveTimeout, kDefaultKeepaliveTimeout);
  while (true) {
    SetNextCheck(Clock::now() + std::chrono::duration_cast<Clock::duration>(period));
    if (!beat_ctx->Sleep(period)) return;
    auto st = c->Ping(limit);
    if (!st && !beat_ctx->Done()) {
      Log.Warn("The app did not answer a ping; reconnecting", {{"error", st.error()}});
      c->Close();
      return;
    }
  }
}

void Client::StartUpdate(const base::ContextPtr& ctx, std::string message) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(updates_mu_);
  updates_.push_back(UpdateTask{std::jthread([this, ctx, done, m = std::move(message)] {
                                  OnUpdate(ctx, m);
                                  done->store(true);
                                }),
                                done});
}

void Client::JoinUpdates(bool all) {
  std::vector<UpdateTask> finished;
  {
    std::lock_guard lock(updates_mu_);
    auto it = std::partition(updates_.begin(), updates_.end(),
                             [&](const UpdateTask& t) { return !(all || t.Done->load()); });
    std::move(it, updates_.end(), std::back_inserter(finished));
    updates_.erase(it, updates_.end());
  }
  finished.clear();  // joins outside the lock
}

// ---- intake and worker ----

base::Status Client::OnJob(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c,
                           const bj::value& msg, JobStream& stream, IntakeQueue* intake) {
  auto job = JobFromJSON(msg, false);
  if (!job || job->JobID.empty()) {
    // A readable ID is named, so a job with one bad field can be found.
    std::string id;
    if (const bj::value* p = base::json::FindFold(msg.get_object(), "jobId");
        p != nullptr && p->is_string()) {
      id = std::string(p->get_string());
    }
    if (!job && !id.empty() && id.size() <= kMaxJobIDBytes) {
      Log.Warn("Unreadable job message ignored", {{"job", id}, {"error", job.error()}});
    } else {
      Log.Warn("Job message without a job id ignored");
    }
    return base::Ok();
  }
  // The document was decoded into its file while the message arrived.
  if (const auto& io = stream.IOError()) {
    return base::Fail(
        base::Error::Wrap(fmt::format("cannot keep job {} on disk", job->JobID), *io));
  }
  auto size = stream.PDF();
  if (!size || *size == 0) {
    std::vector<base::Attr> attrs{{"job", job->JobID}};
    if (!size) attrs.emplace_back("error", size.error());
    Log.Error("Job received with an unreadable PDF", std::move(attrs));
    return base::Ok();
  }
  job->PDF.clear();

  if (intake != nullptr) {
    // The document goes to its place now (synced); the intake task stores
    // the job and confirms it. A job read again before that is only
    // confirmed again, after it.
    bool repeat = false;
    {
      std::lock_guard lock(gate_);
      if (paused_) return base::Ok();
      repeat = store_.Known(job->JobID) || inflight_.contains(job->JobID);
      if (!repeat) {
        if (auto st = stream.Keep(store_.PdfPath(job->JobID)); !st) {
          // Nothing names the file yet, whatever step failed.
          return base::Fail(
              base::Error::Wrap(fmt::format("cannot keep job {} on disk", job->JobID),
                                base::Error(st.error().Message()).WithErrno(st.error().Errno())));
        }
        inflight_.insert(job->JobID);
      }
    }
    const std::string id = job->JobID;
    if (!intake->Put(IntakeItem{std::move(*job), repeat})) {
      if (!repeat) {
        std::lock_guard lock(gate_);
        inflight_.erase(id);
      }
      if (auto failed = intake->Failure()) return base::Fail(*failed);
      return base::Fail(base::Error(fmt::format("cannot keep job {} on disk", id)));
    }
    return base::Ok();
  }

  auto acc = Accept(stream, *job);
  if (!acc)
    return base::Fail(
        base::Error::Wrap(fmt::format("cannot keep job {} on disk", job->JobID), acc.error()));
  if (acc->Paused) return base::Ok();
  if (!acc->Stored) {
    // The state file names the job but may not survive a power cut: it is
    // printed, but not confirmed; the hub's resend is confirmed later.
    WorkQueue::Item item{*job, std::nullopt};
    if (!work_.Put(ctx, std::move(item))) return base::Fail(CtxErr(ctx));
    return base::Fail(base::Error::Wrap(fmt::format("cannot keep job {} on disk", job->JobID),
                                        acc->Stored.error()));
  }
  if (auto st = Write(c, EncodeReceived(Received{job->JobID})); !st) {
    return base::Fail(
        base::Error::Wrap(fmt::format("cannot confirm job {}", job->JobID), st.error()));
  }
  if (acc->First) {
    WorkQueue::Item item{std::move(*job), std::nullopt};
    if (!store_.Persistent()) {
      auto pdf = stream.Take();
      if (!pdf) {
        return base::Fail(
            base::Error::Wrap(fmt::format("cannot read job {}", item.Job.JobID), pdf.error()));
      }
      item.PDF = std::move(*pdf);
    }
    if (!work_.Put(ctx, std::move(item))) return base::Fail(CtxErr(ctx));
    return base::Ok();
  }
  Log.Info("Job already received, confirmed again", {{"job", job->JobID}});
  for (const Report& r : store_.ReportsOf(job->JobID)) {
    if (auto st = Write(c, EncodeReport(r)); !st) {
      return base::Fail(base::Error::Wrap(
          fmt::format("cannot send the report of job {}", job->JobID), st.error()));
    }
  }
  return base::Ok();
}

bool Client::IntakeQueue::Put(IntakeItem item) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || items_.size() < kCapacity; });
  if (closed_) return false;
  items_.push_back(std::move(item));
  cv_.notify_all();
  return true;
}

std::vector<Client::IntakeItem> Client::IntakeQueue::TakeAll() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  std::vector<IntakeItem> out(std::make_move_iterator(items_.begin()),
                              std::make_move_iterator(items_.end()));
  items_.clear();
  cv_.notify_all();
  return out;
}

void Client::IntakeQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Client::IntakeQueue::Fail(base::Error err) {
  std::lock_guard lock(mu_);
  if (!failed_) failed_ = std::move(err);
  closed_ = true;
  cv_.notify_all();
}

std::optional<base::Error> Client::IntakeQueue::Failure() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void Client::StoreJobs(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c,
                       IntakeQueue& q) {
  for (;;) {
    std::vector<IntakeItem> batch = q.TakeAll();
    if (batch.empty()) return;
    std::vector<std::string> placed;
    for (const IntakeItem& it : batch) {
      if (!it.Repeat) placed.push_back(it.Job.JobID);
    }
    // After a failure nothing more is stored in this session: the hub
    // sends again what it did not see confirmed.
    const bool failed_before = q.Failure().has_value();
    base::Status st = failed_before ? base::Ok() : StoreBatch(ctx, c, batch);
    {
      std::lock_guard lock(gate_);
      for (const std::string& id : placed) inflight_.erase(id);
    }
    if (!st) {
      q.Fail(st.error());
      c->Close();
    }
  }
}

base::Status Client::StoreBatch(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c,
                                std::vector<IntakeItem>& batch) {
  std::vector<Job> fresh;
  for (const IntakeItem& it : batch) {
    if (!it.Repeat) fresh.push_back(it.Job);
  }
  base::Status result = base::Ok();
  if (!fresh.empty()) {
    auto stored = store_.KeepAll(fresh);
    if (!stored) {
      result = base::Fail(base::Error::Wrap(
          fmt::format("cannot keep job {} on disk", fresh.front().JobID), stored.error()));
      // Not stored: forgotten again, never confirmed.
      if (!stored.error().Is(base::kReplacedNotSynced)) return result;
      // The state file names them but may not survive a power cut: they
      // are printed, but not confirmed; the hub's resend is confirmed later.
    }
  }
  for (IntakeItem& it : batch) {
    if (result) result = Confirm(c, it.Job, it.Repeat);
    // A stored job prints even when its confirmation did not go out: the
    // hub's resend finds it known and is only confirmed again.
    if (!it.Repeat && !work_.Put(ctx, WorkQueue::Item{std::move(it.Job), std::nullopt})) {
      return base::Fail(CtxErr(ctx));
    }
  }
  return result;
}

base::Status Client::Confirm(const std::shared_ptr<Conn>& c, const Job& job, bool repeat) {
  if (auto st = Write(c, EncodeReceived(Received{job.JobID})); !st) {
    return base::Fail(
        base::Error::Wrap(fmt::format("cannot confirm job {}", job.JobID), st.error()));
  }
  if (!repeat) return base::Ok();
  Log.Info("Job already received, confirmed again", {{"job", job.JobID}});
  for (const Report& r : store_.ReportsOf(job.JobID)) {
    if (auto st = Write(c, EncodeReport(r)); !st) {
      return base::Fail(base::Error::Wrap(
          fmt::format("cannot send the report of job {}", job.JobID), st.error()));
    }
  }
  return base::Ok();
}

base::Result<Client::Accepted> Client::Accept(JobStream& stream, const Job& job) {
  std::lock_guard lock(gate_);
  if (paused_) return Accepted{.First = false, .Paused = true};
  // Only accept adds to seen, and gate_ is held: the ID cannot appear
  // between this check and Keep.
  if (store_.Known(job.JobID)) return Accepted{};
  auto st = store_.KeepPlaced(job, [&](const std::string& path) { return stream.Keep(path); });
  if (!st && !st.error().Is(base::kReplacedNotSynced)) return base::Fail(st.error());
  return Accepted{.First = true, .Paused = false, .Stored = st};
}

bool Client::Pause() {
  std::lock_guard lock(gate_);
  if (store_.HasPending() || !inflight_.empty()) return false;
  paused_ = true;
  return true;
}

void Client::Resume() {
  {
    std::lock_guard lock(gate_);
    paused_ = false;
  }
  if (auto c = CurrentConn()) c->Close();
}

void Client::Worker(const base::ContextPtr& ctx) {
  // The job taken while the previous one was closed: its started mark went
  // to disk in the same write as the previous job's end.
  std::optional<WorkQueue::Item> next;
  for (;;) {
    std::optional<WorkQueue::Item> item;
    const bool marked = next.has_value();
    if (marked) {
      item = std::move(next);
      next.reset();
      if (ctx->Done()) {
        // Never handed to the printer: not a job to report as interrupted.
        if (auto st = store_.Unstart(item->Job.JobID); !st) {
          Log.Error("The agent cannot save its state",
                    {{"job", item->Job.JobID}, {"error", st.error()}});
        }
        return;
      }
    } else {
      item = work_.Take(ctx);
      if (!item) return;
    }
    const Job& job = item->Job;
    if (!marked) {
      if (auto st = store_.MarkStarted(job.JobID); !st) {
        Log.Error("The agent cannot save its state before printing",
                  {{"job", job.JobID}, {"error", st.error()}});
      }
    }
    Result res = PrintOne(ctx, *item);
    item->PDF.reset();
    if (ctx->Done() && !res.FailCode.empty()) {
      // The stop cut the print short (the print command is killed), yet
      // the document may already be with the spooler: not a failure to
      // report. The job stays pending and started, so the next start
      // reports it interrupted, to be checked and reprinted.
      Log.Warn("The agent stopped while printing this job; it is reported at the next start",
               {{"job", job.JobID}});
      return;
    }
    Report report{res.FailCode.empty() ? kReportSpooled : kReportFailed, job.JobID, res.FailCode,
                  ""};
    std::optional<WatchedJob> watched;
    if (res.FailCode.empty() && Spool && res.Spool) {
      watched = WatchedJob{job.JobID, *res.Spool, Clock::now(), "", LabelOf(job)};
    }
    if (watched) {
      // Not looked at by the watch until "spooled" is sent, which must
      // come before any later report of the job.
      std::lock_guard lock(watch_wake_->Mu);
      watch_wake_->Unannounced.insert(job.JobID);
      if (watch_wake_->Events) watch_wake_->Events->SetBusy(true);
    }
    if (!ctx->Done()) next = work_.TryTake();
    Finish(report, watched, next ? next->Job.JobID : std::string());
    Send(report);
    if (watched) {
      std::lock_guard lock(watch_wake_->Mu);
      watch_wake_->Unannounced.erase(job.JobID);
      const auto& recent = watch_wake_->Recent;
      if (std::find(recent.begin(), recent.end(), watched->Ref.JobID) != recent.end()) {
        watch_wake_->Woken = true;
        watch_wake_->Cv.notify_all();
      }
    }
  }
}

Result Client::PrintOne(const base::ContextPtr& ctx, const WorkQueue::Item& item) {
  const Job& job = item.Job;
  // A large document held in memory leaves large free blocks behind once it
  // is gone: they go back to the system.
  base::ScopeExit give_back([&] {
    if (item.PDF && item.PDF->size() > kReturnMemoryAfter) base::ReturnFreeMemory();
  });
  // A stored document is handed over by its file, which the printing code
  // reads as it sends it: waiting and printing jobs hold no copy in memory.
  printing::Document pdf;
  if (item.PDF) {
    pdf.Bytes = *item.PDF;
  } else {
    if (auto st = store_.CheckPdf(job.JobID); !st) {
      Log.Error("A job waiting to print lost its PDF; reported as failed",
                {{"job", job.JobID}, {"error", st.error()}});
      return Result{kCodePrintFailed, std::nullopt};
    }
    pdf.Path = store_.PdfPath(job.JobID);
  }
  if (!Handle) return Result{kCodePrintFailed, std::nullopt};
  // Whatever one job's data does to the printing code, it fails that job
  // only.
  try {
    return Handle(ctx, job, pdf);
  } catch (const std::exception& e) {
    Log.Error("Printing the job failed unexpectedly",
              {{"job", job.JobID}, {"error", std::string(e.what())}});
  } catch (...) {
    Log.Error("Printing the job failed unexpectedly", {{"job", job.JobID}});
  }
  return Result{kCodePrintFailed, std::nullopt};
}

void Client::Finish(const Report& r, const std::optional<WatchedJob>& w,
                    const std::string& start_next) {
  if (auto st = store_.Finish(r, w, start_next); !st) {
    Log.Error("The agent cannot save its state; a restart now could print this job again",
              {{"job", r.JobID}, {"error", st.error()}});
    if (!start_next.empty()) {
      Log.Error("The agent cannot save its state before printing",
                {{"job", start_next}, {"error", st.error()}});
    }
  }
}

void Client::Send(const Report& r) {
  auto c = CurrentConn();
  if (!c) return;
  if (auto st = Write(c, EncodeReport(r)); !st) {
    Log.Warn("Print report not sent, will retry after reconnecting",
             {{"job", r.JobID}, {"error", st.error()}});
  }
}

void Client::Emit(const Report& r) {
  if (auto st = store_.AddReport(r); !st) {
    Log.Error("The agent cannot save its state", {{"job", r.JobID}, {"error", st.error()}});
  }
  Send(r);
}

void Client::ResumePending(const std::vector<PendingJob>& jobs) {
  for (const PendingJob& p : jobs) {
    const std::string& id = p.Job.JobID;
    if (p.Started) {
      Log.Warn(
          "The agent stopped while printing this job; reported as failed so it can be checked and "
          "reprinted",
          {{"job", id}});
      Finish(Report{kReportFailed, id, kCodePrintInterrupted, ""}, std::nullopt);
      continue;
    }
    // Only checked here; the worker reads the document when it prints it,
    // so a start with many kept jobs connects at once.
    if (auto st = store_.CheckPdf(id); !st) {
      Log.Error("A job waiting to print lost its PDF; reported as failed",
                {{"job", id}, {"error", st.error()}});
      Finish(Report{kReportFailed, id, kCodePrintFailed, ""}, std::nullopt);
      continue;
    }
    Log.Info("Printing a job received before the restart", {{"job", id}});
    work_.PutResumed(WorkQueue::Item{p.Job, std::nullopt});
  }
}

// ---- spooler watch ----

void Client::WatchSpooler(const base::ContextPtr& ctx) {
  const Duration every = Or(WatchEvery, kDefaultWatchEvery);
  if (!Spool->Events) {
    while (ctx->Sleep(every)) CheckWatched(ctx);
    return;
  }

  // Events wake the watch early; the tick stays for what events miss.
  auto wakeup = watch_wake_;
  auto wake = [this, wakeup](const std::string& printer, uint32_t job_id) {
    std::lock_guard lock(wakeup->Mu);
    if (job_id != 0) {
      // A job can end before the worker has added it to the watch.
      wakeup->Recent.push_back(job_id);
      if (wakeup->Recent.size() > WatchWake::kRecent) wakeup->Recent.pop_front();
    }
    for (const WatchedJob& w : store_.Watching()) {
      if (job_id != 0 ? w.Ref.JobID == job_id : base::EqualFold(w.Ref.Printer, printer)) {
        wakeup->Woken = true;
        wakeup->Cv.notify_all();
        return;
      }
    }
  };
  std::unique_ptr<SpoolEvents> events = Spool->Events(wake);
  if (!events) {
    Log.Info("The print server sends no job events; checking its queue every few seconds");
  }
  // Without events (the print server was down or refused), ask again now
  // and then: it may have started after the agent.
  constexpr int kEventRetryTicks = 12;
  int ticks_without = 0;
  {
    std::lock_guard lock(wakeup->Mu);
    wakeup->Events = events.get();
  }
  base::ScopeExit forget([&] {
    std::lock_guard lock(wakeup->Mu);
    wakeup->Events = nullptr;
  });
  // The context's end wakes the wait below.
  uint64_t on_done = ctx->OnDone([wakeup] {
    std::lock_guard lock(wakeup->Mu);
    wakeup->Ended = true;
    wakeup->Cv.notify_all();
  });
  base::ScopeExit unregister([&] { ctx->RemoveOnDone(on_done); });
  for (;;) {
    if (!events && ++ticks_without >= kEventRetryTicks) {
      ticks_without = 0;
      if ((events = Spool->Events(wake))) {
        Log.Info("The print server now sends job events");
        std::lock_guard lock(wakeup->Mu);
        wakeup->Events = events.get();
      }
    }
    if (events && store_.Watching().empty()) {
      std::lock_guard lock(wakeup->Mu);
      if (wakeup->Unannounced.empty()) events->SetBusy(false);
    }
    {
      std::unique_lock lock(wakeup->Mu);
      wakeup->Cv.wait_for(lock, every, [&] { return wakeup->Woken || wakeup->Ended; });
      if (wakeup->Ended || ctx->Done()) break;
      wakeup->Woken = false;
    }
    CheckWatched(ctx);
  }
}

void Client::CheckWatched(const base::ContextPtr& ctx) {
  const Duration stuck = Or(StuckAfter, kDefaultStuckAfter);
  // The jobs found finished one after another in this pass end in one
  // write of the state file, not one each: when the printer catches up,
  // many end together.
  std::vector<Report> ended;
  base::ScopeExit end_watches([&] { EndWatches(ended); });
  for (const WatchedJob& w : store_.Watching()) {
    if (ctx->Done()) return;
    {
      std::lock_guard lock(watch_wake_->Mu);
      if (watch_wake_->Unannounced.contains(w.JobID)) continue;
    }
    auto state = Spool->CheckSpool(w.Ref);
    if (!state) {
      // The log texts name Windows' queue on every platform: the log
      // format is shared with the Windows agent and read by support tools.
      Log.Warn("Cannot read Windows' print queue, will try again",
               {{"job", w.JobID}, {"error", state.error()}});
      continue;
    }
    if (state->Done) {
      Log.Info("Printed", {{"job", w.JobID}});
      ended.push_back(Report{kReportPrinted, w.JobID, "", ""});
      continue;
    }
    if (state->Cancelled) {
      Log.Warn("The print was deleted from Windows' queue", {{"job", w.JobID}});
      ended.push_back(Report{kReportFailed, w.JobID, kCodePrintCancelled, ""});
      continue;
    }
    // A job still in the queue: those found finished before it (a printer
    // finishes its jobs in order) are reported now, not after the rest of
    // the pass.
    EndWatches(std::exchange(ended, {}));
    if (Clock::now() - w.SpooledAt > stuck) {
      if (auto st = Spool->CancelSpool(w.Ref); !st) {
        Log.Error("A stuck print could not be deleted from Windows' queue",
                  {{"job", w.JobID}, {"error", st.error()}});
        continue;
      }
      Log.Warn("Print stuck in Windows' queue, deleted and reported failed",
               {{"job", w.JobID}, {"waiting", w.Waiting}});
      ended.push_back(Report{kReportFailed, w.JobID, kCodePrinterUnavailable, ""});
      continue;
    }
    if (state->Waiting != w.Waiting) {
      store_.SetWaiting(w.JobID, state->Waiting);
      if (!state->Waiting.empty()) {
        Log.Warn("Print waiting for the printer", {{"job", w.JobID}, {"reason", state->Waiting}});
      }
      Emit(Report{kReportWaiting, w.JobID, "", state->Waiting});
    }
  }
}

void Client::EndWatches(const std::vector<Report>& rs) {
  if (rs.empty()) return;
  // Leaving the watch list and logging the final report are one step for
  // the state file, so a crash between them cannot lose the report.
  if (auto st = store_.EndWatches(rs); !st) {
    for (const Report& r : rs) {
      Log.Error("The agent cannot save its state", {{"job", r.JobID}, {"error", st.error()}});
    }
  }
  for (const Report& r : rs) Send(r);
}

std::vector<QueueItem> Client::Queue(base::SysTime now) const { return store_.Queue(now); }

}  // namespace hub
