// The hub client: keeps the agent's WebSocket session to the app's hub, takes
// print jobs, prints them one at a time through the Handler, remembers them
// across restarts in the state folder, follows spooled jobs in the spooler,
// and reports every step to the hub.
//
// Tasks of one client while Run runs:
//   - the Run task: sessions one after another, reading the hub's messages,
//     taking jobs (onJob/accept) and calling OnHello;
//   - per session one heartbeat task and one ping task;
//   - one print worker, the only caller of Handle;
//   - one spooler watch (only with a Spool follower);
//   - one short task per update offer (OnUpdate).
// Locks, always taken in this order: gate_ (job acceptance and the pause),
// stateMu_ (one state-file write at a time), memoryMu_ (makes a change that
// spans several job-memory sets one step for the state file), then one
// job-memory set's own lock or mu_ (the connection fields). No hook or outside call runs with a
// client lock held. Writes to the connection come from several tasks; the
// connection keeps each message whole.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "buildinfo.h"
#include "hub/conn.h"
#include "hub/messages.h"
#include "hub/state.h"
#include "printing/spool.h"

namespace hub {

inline const base::ErrorTag kUnauthorized{"unauthorized"};
inline const base::ErrorTag kUpdateRequired{"update required"};
// "the app refused this agent's token", tagged kUnauthorized.
base::Error ErrUnauthorized();
// "the app requires a newer Velpadro agent", tagged kUpdateRequired.
base::Error ErrUpdateRequired();

inline constexpr size_t kWorkCapacity = 1000;

// What printing one job gave: an empty FailCode when the document went to
// the printer, else the failure code to report; the job's place in the
// spooler when known.
struct Result {
  std::string FailCode;
  std::optional<printing::SpoolRef> Spool;
};

// Prints one job. Called by the worker only, one job at a time.
using Handler = std::function<Result(const base::ContextPtr& ctx, const Job& job, const std::string& pdf)>;

// The spooler queries the watch needs. Called with no client lock held.
struct SpoolFollower {
  std::function<base::Result<printing::SpoolState>(const printing::SpoolRef&)> CheckSpool;
  std::function<base::Status(const printing::SpoolRef&)> CancelSpool;
};

// Jobs waiting for the worker, first in first out. Put waits while the
// queue holds `capacity` jobs; PutResumed (used at start, before any Put)
// never waits, so any number of jobs kept from the last run fit and still
// print first.
class WorkQueue {
 public:
  struct Item {
    Job job;
    std::string pdf;
  };
  explicit WorkQueue(size_t capacity) : capacity_(capacity) {}
  // False when `ctx` ended before there was room.
  bool Put(const base::ContextPtr& ctx, Item item);
  void PutResumed(Item item);
  // The next job, or none once `ctx` has ended.
  std::optional<Item> Take(const base::ContextPtr& ctx);
  size_t Size() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
};

class Client {
 public:
  using Duration = std::chrono::nanoseconds;

  // Settings; set them before Run and do not change them while it runs. A
  // duration left at zero takes the default named beside it.
  std::string URL;                       // the hub's ws:// or wss:// address
  std::string Token;                     // sent as bearer token; never logged
  std::string Version = buildinfo::kVersion;
  Handler Handle;                        // prints one job
  base::Logger Log;
  Duration MinBackoff{};                 // 1 s
  Duration MaxBackoff{};                 // 15 s
  Duration UpdateRetry{};                // 1 h
  std::function<std::vector<std::string>()> Problems;  // standing problem codes
  std::string StateDir;                  // empty: nothing is stored
  std::function<base::Result<std::vector<printing::Status>>()> PrinterStatuses;
  Duration HeartbeatEvery{};             // 60 s
  Duration KeepaliveEvery{};             // 5 s
  Duration KeepaliveTimeout{};           // 5 s
  std::optional<SpoolFollower> Spool;    // none: no spooler watch
  Duration WatchEvery{};                 // 5 s
  Duration StuckAfter{};                 // 30 min
  std::function<void(const Hello&)> OnHello;
  std::function<void(const base::Error&)> OnDisconnect;  // not at shutdown
  std::string OS;                        // heartbeat "os"
  std::function<void(const base::ContextPtr&, const std::string& message)> OnUpdate;
  std::function<std::string()> UpdateFailed;
  // Opens the WebSocket connection; NetDialer() when unset (tests give
  // fakes).
  Dialer Dial;
  // The computer name for the handshake header; ComputerName() when unset.
  std::function<std::string()> ComputerNameFn;

  Client() = default;
  // A client whose work queue holds `work_capacity` jobs instead of 1000
  // (tests reach the bound with a few jobs).
  explicit Client(size_t work_capacity) : work_(work_capacity) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Runs until `ctx` ends and then returns its error; returns earlier only
  // when the job memory cannot be loaded. Call once.
  base::Status Run(const base::ContextPtr& ctx);

  // When the agent next pings the hub or next dials; zero before the first
  // plan. Any thread.
  base::SysTime NextCheck() const;

  // Pauses the intake: true when it is now paused, false (nothing changed)
  // while a job is pending. Any thread.
  bool Pause();
  // Ends a pause and closes the open connection so that a new session
  // starts. Any thread.
  void Resume();

  // The jobs the agent still holds: pending ones in order of arrival, then
  // followed ones in order of adding. Any thread.
  std::vector<QueueItem> Queue(base::SysTime now) const;

  // Internal steps, public for tests.
  base::Status saveState();
  base::Result<std::vector<PendingJob>> loadState();
  void resumePending(const std::vector<PendingJob>& jobs);
  std::string pdfPath(const std::string& job_id) const;
  std::vector<Report> reportsToResend() const;
  Heartbeat heartbeat() const;
  std::vector<std::string> problems(const base::Error* spooler_err) const;
  void checkWatched(const base::ContextPtr& ctx);
  const SeenSet& seen() const { return seen_; }
  const ReportLog& reports() const { return reports_; }
  const PendingSet& pending() const { return pending_; }
  const WatchSet& watching() const { return watching_; }
  base::SysTime sessionEndedAt() const;

 private:
  struct Accepted {
    bool first = false;
    bool paused = false;
  };
  struct UpdateTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  base::Status session(const base::ContextPtr& ctx);
  void heartbeats(const base::ContextPtr& beat_ctx, const std::shared_ptr<Conn>& c);
  void keepalive(const base::ContextPtr& beat_ctx, const std::shared_ptr<Conn>& c);
  base::Status write(const std::shared_ptr<Conn>& c, std::string_view text);
  void setConn(std::shared_ptr<Conn> c);
  std::shared_ptr<Conn> currentConn() const;
  void setNextCheck(base::SysTime t);
  void setSessionEnded(base::SysTime t);
  void endSession();
  Duration jitter(Duration wait);
  void startUpdate(const base::ContextPtr& ctx, std::string message);
  void joinUpdates(bool all);

  base::Status onJob(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c, const boost::json::value& msg);
  base::Result<Accepted> accept(const std::string& pdf, const Job& job);
  base::Status keepPending(const std::string& pdf, const Job& job);
  void worker(const base::ContextPtr& ctx);
  void finish(const Report& r, const std::optional<WatchedJob>& w);
  void send(const Report& r);
  void emit(const Report& r);

  void watchSpooler(const base::ContextPtr& ctx);
  void endWatch(const Report& r);
  base::SysTime receivedAt(const std::string& id, base::SysTime now) const;

  std::mutex gate_;
  bool paused_ = false;

  SeenSet seen_;
  ReportLog reports_;
  PendingSet pending_;
  WatchSet watching_;
  LabelSet labels_;
  ReceivedTimes received_;
  std::mutex stateMu_;
  // Held while a change touches several sets (a job entering seen and
  // pending, a job leaving pending or watching with its report) and while
  // saveState copies the sets, so the file never holds half of such a
  // change: a job in "seen" but not in "pending" would be confirmed again
  // after a crash and never printed.
  std::mutex memoryMu_;
  WorkQueue work_{kWorkCapacity};

  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  base::SysTime sessionEnded_{};
  base::SysTime nextCheck_{};

  std::mutex rngMu_;
  std::mt19937_64 rng_{std::random_device{}()};

  std::mutex updatesMu_;
  std::vector<UpdateTask> updates_;
};

}  // namespace hub
