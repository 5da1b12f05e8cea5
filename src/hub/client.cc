#include "hub/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "hub/dial_net.h"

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
constexpr auto kDefaultStuckAfter = 30min;

Client::Duration Or(Client::Duration d, Client::Duration fallback) { return d.count() == 0 ? fallback : d; }

base::Error CtxErr(const base::ContextPtr& ctx) {
  auto e = ctx->Err();
  return e ? *e : base::Error("context canceled").Tagged(base::kCanceled);
}

}  // namespace

base::Error ErrUnauthorized() { return base::Error("the app refused this agent's token").Tagged(kUnauthorized); }
base::Error ErrUpdateRequired() {
  return base::Error("the app requires a newer Velpadro agent").Tagged(kUpdateRequired);
}

// ---- work queue ----

bool WorkQueue::Put(const base::ContextPtr& ctx, Item item) {
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return items_.size() < capacity_ || ctx->Done(); });
  if (ctx->Done()) return false;
  items_.push_back(std::move(item));
  cv_.notify_all();
  return true;
}

void WorkQueue::PutResumed(Item item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
  cv_.notify_all();
}

std::optional<WorkQueue::Item> WorkQueue::Take(const base::ContextPtr& ctx) {
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || ctx->Done(); });
  if (ctx->Done()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return item;
}

size_t WorkQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---- client ----

Client::~Client() { joinUpdates(true); }

base::Status Client::Run(const base::ContextPtr& ctx) {
  const Duration min_b = Or(MinBackoff, kDefaultMinBackoff);
  const Duration max_b = Or(MaxBackoff, kDefaultMaxBackoff);

  auto jobs = loadState();
  if (!jobs) return base::Fail(jobs.error());
  resumePending(*jobs);

  auto run_ctx = ctx->Child();
  std::jthread worker_task([this, run_ctx] { worker(run_ctx); });
  std::jthread watch_task;
  if (Spool) watch_task = std::jthread([this, run_ctx] { watchSpooler(run_ctx); });

  Duration backoff = min_b;
  while (true) {
    auto started = std::chrono::steady_clock::now();
    auto st = session(ctx);
    if (ctx->Done()) break;
    base::Error err = st ? base::Error("the session ended") : st.error();

    Duration base_wait = std::chrono::steady_clock::now() - started > kLongSession ? min_b : backoff;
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

    Duration jittered = jitter(wait);
    setNextCheck(Clock::now() + std::chrono::duration_cast<Clock::duration>(jittered));
    if (!ctx->Sleep(jittered)) break;
    backoff = std::min<Duration>(max_b, 2 * base_wait);
    joinUpdates(false);
  }

  run_ctx->Cancel();
  worker_task = {};
  watch_task = {};
  joinUpdates(true);
  return base::Fail(CtxErr(ctx));
}

Client::Duration Client::jitter(Duration wait) {
  Duration half = wait / 2;
  std::lock_guard lock(rngMu_);
  std::uniform_int_distribution<int64_t> dist(0, half.count());
  return half + Duration(dist(rng_));
}

base::SysTime Client::NextCheck() const {
  std::lock_guard lock(mu_);
  return nextCheck_;
}

void Client::setNextCheck(base::SysTime t) {
  std::lock_guard lock(mu_);
  nextCheck_ = t;
}

void Client::setConn(std::shared_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  conn_ = std::move(c);
}

std::shared_ptr<Conn> Client::currentConn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

base::SysTime Client::sessionEndedAt() const {
  std::lock_guard lock(mu_);
  return sessionEnded_;
}

void Client::setSessionEnded(base::SysTime t) {
  std::lock_guard lock(mu_);
  sessionEnded_ = t;
}

void Client::endSession() {
  setSessionEnded(Clock::now());
  if (auto st = saveState(); !st) {
    Log.Warn("The agent cannot save its state; some print reports will be sent again", {{"error", st.error()}});
  }
}

std::vector<Report> Client::reportsToResend() const {
  base::SysTime ended = sessionEndedAt();
  if (ended == base::SysTime{}) {
    std::vector<Report> out;
    for (auto& s : reports_.List()) out.push_back(std::move(s.report));
    return out;
  }
  return reports_.Since(ended - kResendReportsFor);
}

std::vector<std::string> Client::problems(const base::Error* spooler_err) const {
  std::vector<std::string> out;
  if (Problems) out = Problems();
  if (spooler_err != nullptr) out.push_back("spooler_unavailable");
  return out;
}

Heartbeat Client::heartbeat() const {
  Heartbeat h;
  h.Version = Version;
  h.OS = OS;
  if (UpdateFailed) h.UpdateFailed = UpdateFailed();
  if (PrinterStatuses) {
    auto printers = PrinterStatuses();
    if (!printers) {
      h.Problems = problems(&printers.error());
      Log.Warn("Printers' state unknown", {{"error", printers.error()}});
    } else {
      h.Problems = problems(nullptr);
      h.Printers = std::move(*printers);
      if (h.Printers.size() > kMaxHeartbeatPrinters) h.Printers.resize(kMaxHeartbeatPrinters);
    }
  } else {
    h.Problems = problems(nullptr);
  }
  return h;
}

base::Status Client::write(const std::shared_ptr<Conn>& c, std::string_view text) {
  return c->WriteText(text, kWriteTimeout);
}

base::Status Client::session(const base::ContextPtr& ctx) {
  DialOptions opts;
  opts.headers.emplace_back("Authorization", "Bearer " + Token);
  opts.headers.emplace_back("X-Velpadro-Protocol", std::to_string(kProtocolVersion));
  if (PrinterStatuses) {
    auto printers = PrinterStatuses();
    auto codes = problems(printers ? nullptr : &printers.error());
    if (!codes.empty()) {
      std::string joined;
      for (const auto& c : codes) joined += (joined.empty() ? "" : ",") + c;
      opts.headers.emplace_back("X-Velpadro-Agent-Problems", joined);
    }
  }
  if (!Version.empty()) opts.headers.emplace_back("X-Velpadro-Agent-Version", Version);
  std::string name = ComputerNameFn ? ComputerNameFn() : ComputerName();
  if (!name.empty()) opts.headers.emplace_back("X-Velpadro-Computer-Name", name);
  opts.handshake_timeout = kHandshakeTimeout;
  opts.read_limit = kMaxMessageBytes;

  auto dialed = Dial ? Dial(ctx, URL, opts) : NetDialer()(ctx, URL, opts);
  if (!dialed) {
    if (dialed.error().status == 401) return base::Fail(ErrUnauthorized());
    if (dialed.error().status == 426) return base::Fail(ErrUpdateRequired());
    return base::Fail(base::Error::Wrap("cannot reach the app", dialed.error().err));
  }
  std::shared_ptr<Conn> c = std::move(*dialed);
  setConn(c);
  bool caught_up = false;
  auto beat_ctx = ctx->Child();
  std::jthread beat_task, ping_task;

  // Every way out: stop the session's tasks, forget and close the
  // connection, and note the end of a session that had caught up. Closing
  // before joining unblocks a task stuck in a write or a ping.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    beat_ctx->Cancel();
    setConn(nullptr);
    c->Close();
    beat_task = {};
    ping_task = {};
    if (caught_up) endSession();
  }};
  base::OnDoneGuard close_on_stop(ctx, [c] { c->Close(); });

  for (const Report& r : reportsToResend()) {
    if (auto st = write(c, EncodeReport(r)); !st) {
      return base::Fail(base::Error::Wrap("cannot send the print reports", st.error()));
    }
  }
  caught_up = true;
  beat_task = std::jthread([this, beat_ctx, c] { heartbeats(beat_ctx, c); });
  ping_task = std::jthread([this, beat_ctx, c] { keepalive(beat_ctx, c); });

  while (true) {
    auto msg = c->Read();
    if (!msg) return base::Fail(msg.error());
    auto parsed = base::json::Parse(*msg);
    std::string type;
    if (parsed && parsed->is_object()) {
      if (auto st = base::json::Read(parsed->get_object(), "type", type); !st) parsed = base::Fail(st.error());
    } else if (parsed) {
      parsed = base::Failf("json: cannot unmarshal {} into an object", base::json::TypeName(*parsed));
    }
    if (!parsed) {
      Log.Warn("Unreadable message from the app ignored", {{"error", parsed.error()}});
      continue;
    }
    if (type == "hello") {
      Hello h;
      if (auto hp = ParseHello(*msg); hp) h = std::move(*hp);
      if (h.Protocol != kProtocolVersion) {
        Log.Warn("The app speaks another protocol version", {{"app", h.Protocol}, {"agent", kProtocolVersion}});
      }
      Log.Info("Connected to the app", {{"device", h.DeviceID}, {"shop", h.Shop}});
      if (OnHello) OnHello(h);
    } else if (type == "update") {
      if (OnUpdate) startUpdate(ctx, std::move(*msg));
    } else if (type == "job") {
      // The raw text is no longer needed; drop it before the PDF is decoded
      // so a large job does not hold three copies at once.
      std::string().swap(*msg);
      if (auto st = onJob(ctx, c, *parsed); !st) return st;
    } else {
      Log.Debug("Message type not handled", {{"type", type}});
    }
  }
}

void Client::heartbeats(const base::ContextPtr& beat_ctx, const std::shared_ptr<Conn>& c) {
  const Duration period = Or(HeartbeatEvery, kDefaultHeartbeatEvery);
  do {
    auto st = write(c, EncodeHeartbeat(heartbeat()));
    if (!st && !beat_ctx->Done()) Log.Warn("Heartbeat not sent", {{"error", st.error()}});
  } while (beat_ctx->Sleep(period));
}

void Client::keepalive(const base::ContextPtr& beat_ctx, const std::shared_ptr<Conn>& c) {
  const Duration period = Or(KeepaliveEvery, kDefaultKeepaliveEvery);
  const Duration limit = Or(KeepaliveTimeout, kDefaultKeepaliveTimeout);
  while (true) {
    setNextCheck(Clock::now() + std::chrono::duration_cast<Clock::duration>(period));
    if (!beat_ctx->Sleep(period)) return;
    auto st = c->Ping(limit);
    if (!st && !beat_ctx->Done()) {
      Log.Warn("The app did not answer a ping; reconnecting", {{"error", st.error()}});
      c->Close();
      return;
    }
  }
}

void Client::startUpdate(const base::ContextPtr& ctx, std::string message) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(updatesMu_);
  updates_.push_back(UpdateTask{std::jthread([this, ctx, done, m = std::move(message)] {
                                  OnUpdate(ctx, m);
                                  done->store(true);
                                }),
                                done});
}

void Client::joinUpdates(bool all) {
  std::vector<UpdateTask> finished;
  {
    std::lock_guard lock(updatesMu_);
    auto it = std::partition(updates_.begin(), updates_.end(),
                             [&](const UpdateTask& t) { return !(all || t.done->load()); });
    std::move(it, updates_.end(), std::back_inserter(finished));
    updates_.erase(it, updates_.end());
  }
  finished.clear();  // joins outside the lock
}

// ---- intake and worker ----

base::Status Client::onJob(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c, const bj::value& msg) {
  auto job = JobFromJSON(msg, false);
  if (!job || job->JobID.empty()) {
    Log.Warn("Job message without a job id ignored");
    return base::Ok();
  }
  std::string_view text;
  if (const bj::value* p = base::json::FindFold(msg.get_object(), "pdf"); p != nullptr && p->is_string()) {
    text = p->get_string();
  }
  auto pdf = base::DecodeBase64(text);
  if (!pdf || pdf->empty()) {
    std::vector<base::Attr> attrs{{"job", job->JobID}};
    if (!pdf) attrs.emplace_back("error", pdf.error());
    Log.Error("Job received with an unreadable PDF", std::move(attrs));
    return base::Ok();
  }
  job->PDF.clear();

  auto acc = accept(*pdf, *job);
  if (!acc) return base::Fail(base::Error::Wrap(fmt::format("cannot keep job {} on disk", job->JobID), acc.error()));
  if (acc->paused) return base::Ok();
  if (auto st = write(c, EncodeReceived(Received{job->JobID})); !st) {
    return base::Fail(base::Error::Wrap(fmt::format("cannot confirm job {}", job->JobID), st.error()));
  }
  if (acc->first) {
    if (!work_.Put(ctx, WorkQueue::Item{std::move(*job), std::move(*pdf)})) return base::Fail(CtxErr(ctx));
    return base::Ok();
  }
  Log.Info("Job already received, confirmed again", {{"job", job->JobID}});
  for (const Report& r : reports_.ForJob(job->JobID)) {
    if (auto st = write(c, EncodeReport(r)); !st) {
      return base::Fail(base::Error::Wrap(fmt::format("cannot send the report of job {}", job->JobID), st.error()));
    }
  }
  return base::Ok();
}

base::Result<Client::Accepted> Client::accept(const std::string& pdf, const Job& job) {
  std::lock_guard lock(gate_);
  if (paused_) return Accepted{.first = false, .paused = true};
  // Only accept adds to seen, and gate_ is held: the ID cannot appear
  // between this check and keepPending.
  if (seen_.Contains(job.JobID)) return Accepted{};
  if (auto st = keepPending(pdf, job); !st) return base::Fail(st.error());
  return Accepted{.first = true};
}

base::Status Client::keepPending(const std::string& pdf, const Job& job) {
  // The PDF goes first, so that no saved state names a job without its file.
  if (!StateDir.empty()) {
    if (auto st = base::WriteFileAtomic(pdfPath(job.JobID), pdf, 0600); !st) return st;
  }
  {
    std::lock_guard lock(memoryMu_);
    seen_.Add(job.JobID);
    pending_.Add(PendingJob{job, false});
  }
  labels_.Set(job.JobID, LabelOf(job));
  received_.Mark(job.JobID, Clock::now());
  if (auto st = saveState(); !st) {
    {
      std::lock_guard lock(memoryMu_);
      pending_.Remove(job.JobID);
      seen_.Remove(job.JobID);
    }
    if (!StateDir.empty()) ::unlink(pdfPath(job.JobID).c_str());
    return st;
  }
  return base::Ok();
}

bool Client::Pause() {
  std::lock_guard lock(gate_);
  if (!pending_.Empty()) return false;
  paused_ = true;
  return true;
}

void Client::Resume() {
  {
    std::lock_guard lock(gate_);
    paused_ = false;
  }
  if (auto c = currentConn()) c->Close();
}

void Client::worker(const base::ContextPtr& ctx) {
  while (auto item = work_.Take(ctx)) {
    const Job& job = item->job;
    pending_.MarkStarted(job.JobID);
    if (auto st = saveState(); !st) {
      Log.Error("The agent cannot save its state before printing", {{"job", job.JobID}, {"error", st.error()}});
    }
    Result res = Handle ? Handle(ctx, job, item->pdf) : Result{kCodePrintFailed, std::nullopt};
    std::string().swap(item->pdf);
    Report report{res.FailCode.empty() ? kReportSpooled : kReportFailed, job.JobID, res.FailCode, ""};
    std::optional<WatchedJob> watched;
    if (res.FailCode.empty() && Spool && res.Spool) {
      watched = WatchedJob{job.JobID, *res.Spool, Clock::now(), "", LabelOf(job)};
    }
    finish(report, watched);
    send(report);
  }
}

void Client::finish(const Report& r, const std::optional<WatchedJob>& w) {
  {
    std::lock_guard lock(memoryMu_);
    reports_.Add(r);
    if (w) watching_.Add(*w);
    pending_.Remove(r.JobID);
  }
  if (auto st = saveState(); !st) {
    Log.Error("The agent cannot save its state; a restart now could print this job again",
              {{"job", r.JobID}, {"error", st.error()}});
  }
  if (!StateDir.empty()) ::unlink(pdfPath(r.JobID).c_str());
}

void Client::send(const Report& r) {
  auto c = currentConn();
  if (!c) return;
  if (auto st = write(c, EncodeReport(r)); !st) {
    Log.Warn("Print report not sent, will retry after reconnecting", {{"job", r.JobID}, {"error", st.error()}});
  }
}

void Client::emit(const Report& r) {
  reports_.Add(r);
  if (auto st = saveState(); !st) {
    Log.Error("The agent cannot save its state", {{"job", r.JobID}, {"error", st.error()}});
  }
  send(r);
}

// ---- state file ----

std::string Client::pdfPath(const std::string& job_id) const {
  return base::JoinPath(base::JoinPath(StateDir, kPendingDirName), PdfName(job_id));
}

base::Status Client::saveState() {
  if (StateDir.empty()) return base::Ok();
  std::lock_guard lock(stateMu_);
  StateFile s;
  {
    std::lock_guard memory(memoryMu_);
    s.Seen = seen_.List();
    s.Reports = reports_.List();
    s.Pending = pending_.List();
    s.Watching = watching_.List();
  }
  s.SessionEnded = sessionEndedAt();
  return base::WriteFileAtomic(base::JoinPath(StateDir, kStateFileName), EncodeState(s), 0600);
}

namespace {

// The state folder belongs to the user running the agent alone.
base::Status SecureDir(const std::string& dir) {
  if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::Error::FromErrno("chmod " + dir, errno));
  return base::Ok();
}

}  // namespace

base::Result<std::vector<PendingJob>> Client::loadState() {
  if (StateDir.empty()) return std::vector<PendingJob>{};
  auto prepare_failed = [&](const base::Error& e) {
    return base::Fail(base::Error::Wrap(fmt::format("cannot prepare the state folder {}", StateDir), e));
  };
  if (auto st = SecureDir(StateDir); !st) return prepare_failed(st.error());
  if (auto st = base::MakeDirs(base::JoinPath(StateDir, kPendingDirName), 0700); !st) {
    return prepare_failed(st.error());
  }
  const std::string path = base::JoinPath(StateDir, kStateFileName);
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().IsNotExist()) return std::vector<PendingJob>{};
    return base::Fail(base::Error::Wrap(fmt::format("cannot read {}", path), data.error()));
  }
  auto state = DecodeState(*data);
  if (!state || state->Version != kStateVersion) {
    const std::string bad = path + ".bad";
    ::rename(path.c_str(), bad.c_str());
    std::vector<base::Attr> attrs{{"file", bad}};
    attrs.emplace_back("error", state ? std::string() : state.error().message());
    Log.Error("The agent's state file was unreadable and was set aside; a job the app sends again could print twice",
              std::move(attrs));
    return std::vector<PendingJob>{};
  }
  for (const auto& id : state->Seen) seen_.Add(id);
  for (const auto& r : state->Reports) reports_.Restore(r.report, r.at);
  for (const auto& p : state->Pending) {
    pending_.Add(p);
    labels_.Set(p.job.JobID, LabelOf(p.job));
  }
  for (const auto& w : state->Watching) {
    watching_.Add(w);
    labels_.Set(w.JobID, w.Label);
  }
  setSessionEnded(state->SessionEnded);
  return std::move(state->Pending);
}

void Client::resumePending(const std::vector<PendingJob>& jobs) {
  for (const PendingJob& p : jobs) {
    const std::string& id = p.job.JobID;
    if (p.Started) {
      Log.Warn("The agent stopped while printing this job; reported as failed so it can be checked and reprinted",
               {{"job", id}});
      finish(Report{kReportFailed, id, kCodePrintInterrupted, ""}, std::nullopt);
      continue;
    }
    base::Result<std::string> pdf = StateDir.empty() ? base::Fail(base::Error("no state folder"))
                                                     : base::ReadFile(pdfPath(id));
    if (pdf && pdf->empty()) pdf = base::Fail(base::Error("the file is empty"));
    if (!pdf) {
      Log.Error("A job waiting to print lost its PDF; reported as failed", {{"job", id}, {"error", pdf.error()}});
      finish(Report{kReportFailed, id, kCodePrintFailed, ""}, std::nullopt);
      continue;
    }
    Log.Info("Printing a job received before the restart", {{"job", id}});
    work_.PutResumed(WorkQueue::Item{p.job, std::move(*pdf)});
  }
}

// ---- spooler watch ----

void Client::watchSpooler(const base::ContextPtr& ctx) {
  const Duration every = Or(WatchEvery, kDefaultWatchEvery);
  while (ctx->Sleep(every)) checkWatched(ctx);
}

void Client::checkWatched(const base::ContextPtr& ctx) {
  const Duration stuck = Or(StuckAfter, kDefaultStuckAfter);
  for (const WatchedJob& w : watching_.List()) {
    if (ctx->Done()) return;
    auto state = Spool->CheckSpool(w.Ref);
    if (!state) {
      Log.Warn("Cannot read Windows' print queue, will try again", {{"job", w.JobID}, {"error", state.error()}});
      continue;
    }
    if (state->done) {
      Log.Info("Printed", {{"job", w.JobID}});
      endWatch(Report{kReportPrinted, w.JobID, "", ""});
      continue;
    }
    if (state->cancelled) {
      Log.Warn("The print was deleted from Windows' queue", {{"job", w.JobID}});
      endWatch(Report{kReportFailed, w.JobID, kCodePrintCancelled, ""});
      continue;
    }
    if (Clock::now() - w.SpooledAt > stuck) {
      if (auto st = Spool->CancelSpool(w.Ref); !st) {
        Log.Error("A stuck print could not be deleted from Windows' queue", {{"job", w.JobID}, {"error", st.error()}});
        continue;
      }
      Log.Warn("Print stuck in Windows' queue, deleted and reported failed", {{"job", w.JobID}, {"waiting", w.Waiting}});
      endWatch(Report{kReportFailed, w.JobID, kCodePrinterUnavailable, ""});
      continue;
    }
    if (state->waiting != w.Waiting) {
      watching_.SetWaiting(w.JobID, state->waiting);
      if (!state->waiting.empty()) {
        Log.Warn("Print waiting for the printer", {{"job", w.JobID}, {"reason", state->waiting}});
      }
      emit(Report{kReportWaiting, w.JobID, "", state->waiting});
    }
  }
}

void Client::endWatch(const Report& r) {
  // Leaving the watch list and logging the final report are one step for
  // the state file, so a crash between them cannot lose the report.
  {
    std::lock_guard lock(memoryMu_);
    watching_.Remove(r.JobID);
    reports_.Add(r);
  }
  if (auto st = saveState(); !st) {
    Log.Error("The agent cannot save its state", {{"job", r.JobID}, {"error", st.error()}});
  }
  send(r);
}

// ---- queue view ----

base::SysTime Client::receivedAt(const std::string& id, base::SysTime now) const {
  return received_.Get(id).value_or(now);
}

std::vector<QueueItem> Client::Queue(base::SysTime now) const {
  std::vector<QueueItem> out;
  for (const PendingJob& p : pending_.List()) {
    out.push_back(QueueItem{p.job.JobID, p.Started ? "sending" : "received", receivedAt(p.job.JobID, now), "",
                            LabelOf(p.job)});
  }
  for (const WatchedJob& w : watching_.List()) {
    JobLabel label = w.Label.empty() ? labels_.Get(w.JobID) : w.Label;
    out.push_back(QueueItem{w.JobID, w.Waiting.empty() ? "in_printer" : "waiting", w.SpooledAt, w.Waiting, label});
  }
  return out;
}

}  // namespace hub
