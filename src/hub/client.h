// The hub client: keeps the agent's WebSocket session to the app's hub, takes
// print jobs, prints them one at a time through the Handler, remembers them
// across restarts in the state folder, follows spooled jobs in the spooler,
// and reports every step to the hub.
//
// Tasks of one client while Run runs:
//   - the Run task: sessions one after another, reading the hub's messages,
//     taking jobs (onJob/accept) and calling OnHello;
//   - per session one heartbeat task, one ping task and, with a state
//     folder, one intake task that stores the jobs the Run task read (all
//     that wait in one write) and confirms them;
//   - one print worker, the only caller of Handle;
//   - one spooler watch (only with a Spool follower);
//   - one short task per update offer (OnUpdate).
// The job memory and the state file are the job store's (jobstore.h); the
// client keeps the session, the intake, the worker and the watch.
//
// Locks, always taken in this order: gate_ (job acceptance and the pause),
// then the job store's own (see jobstore.h), or mu_ (the connection
// fields) alone. No hook or outside call runs with a client lock held.
// Writes to the connection come from several tasks; the connection keeps
// each message whole.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "buildinfo.h"
#include "hub/conn.h"
#include "hub/jobstore.h"
#include "hub/jobstream.h"
#include "hub/messages.h"
#include "hub/state.h"
#include "hub/workqueue.h"
#include "printing/spool.h"
#include "printing/submit.h"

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

// Prints one job. Called by the worker only, one job at a time. An
// exception it throws fails that job alone.
// `pdf` is the job's stored file, or its bytes when no state folder keeps
// it.
using Handler = std::function<Result(const base::ContextPtr& ctx, const Job& job,
                                     const printing::Document& pdf)>;

// Spooler events as the watch hears them; ending the object ends them.
class SpoolEvents {
 public:
  virtual ~SpoolEvents() = default;
  // Whether jobs are being followed (events may be read less often when
  // not). Called by the watch only.
  virtual void SetBusy(bool busy) = 0;
};
// Called (from any thread) for an event of the spooler: a job's ID, or 0
// with the printer's name for a printer event.
using SpoolWake = std::function<void(const std::string& printer, uint32_t job_id)>;

// The spooler queries the watch needs. Called with no client lock held.
struct SpoolFollower {
  std::function<base::Result<printing::SpoolState>(const printing::SpoolRef&)> CheckSpool;
  std::function<base::Status(const printing::SpoolRef&)> CancelSpool;
  // Optional: starts listening to the spooler's events; none when the
  // spooler refuses, and the watch then looks every WatchEvery only. With
  // events, the watch looks at once when one concerns a followed job or its
  // printer, and still every WatchEvery.
  std::function<std::unique_ptr<SpoolEvents>(SpoolWake wake)> Events;
};

class Client {
 public:
  using Duration = std::chrono::nanoseconds;

  // Settings; set them before Run and do not change them while it runs. A
  // duration left at zero takes the default named beside it.
  std::string URL;    // the hub's ws:// or wss:// address
  std::string Token;  // sent as bearer token; never logged
  std::string Version = buildinfo::kVersion;
  Handler Handle;  // prints one job
  base::Logger Log;
  Duration MinBackoff{};                               // 1 s
  Duration MaxBackoff{};                               // 15 s
  Duration UpdateRetry{};                              // 1 h
  std::function<std::vector<std::string>()> Problems;  // standing problem codes
  std::string StateDir;                                // empty: nothing is stored
  std::function<base::Result<std::vector<printing::Status>>()> PrinterStatuses;
  Duration HeartbeatEvery{};           // 60 s
  Duration KeepaliveEvery{};           // 5 s
  Duration KeepaliveTimeout{};         // 5 s
  std::optional<SpoolFollower> Spool;  // none: no spooler watch
  Duration WatchEvery{};               // 5 s
  Duration StuckAfter{};               // 30 min
  std::function<void(const Hello&)> OnHello;
  std::function<void(const base::Error&)> OnDisconnect;  // not at shutdown
  std::string OS;                                        // heartbeat "os"
  std::function<void(const base::ContextPtr&, const std::string& message)> OnUpdate;
  std::function<std::string()> UpdateFailed;
  // Opens the WebSocket connection; NetDialer() when unset (tests give
  // fakes).
  Dialer Dial;
  // The computer name for the handshake header; base::ComputerName() when
  // unset.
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

 private:
  friend class ClientPeer;

  struct Accepted {
    bool First = false;
    bool Paused = false;
    base::Status Stored;  // an error only when the job is stored but not safely
  };
  struct UpdateTask {
    std::jthread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };

  base::Status Session(const base::ContextPtr& ctx);
  void Heartbeats(const base::ContextPtr& beat_ctx, const std::shared_ptr<Conn>& c);
  void Keepalive(const base::ContextPtr& beat_ctx, const std::shared_ptr<Conn>& c);
  base::Status Write(const std::shared_ptr<Conn>& c, std::string_view text);
  // A message the encoder refused is logged as an error and not sent; the
  // session goes on (sending it would only close the session, again at
  // every reconnect).
  base::Status Write(const std::shared_ptr<Conn>& c, const base::Result<std::string>& text);
  void SetConn(std::shared_ptr<Conn> c);
  std::shared_ptr<Conn> CurrentConn() const;
  void SetNextCheck(base::SysTime t);
  void EndSession();
  Duration Jitter(Duration wait);
  void StartUpdate(const base::ContextPtr& ctx, std::string message);
  void JoinUpdates(bool all);

  // Jobs a session read and placed on disk, waiting to be stored: the
  // reader goes on reading while the session's intake task stores every
  // job waiting in one write of the state file, then confirms each in the
  // order they came. Under a burst of jobs most writes store several.
  struct IntakeItem {
    hub::Job Job;
    bool Repeat = false;  // known already: confirmed again with its reports
  };
  class IntakeQueue {
   public:
    static constexpr size_t kCapacity = 64;
    // Waits while the queue is full; false once it was closed.
    bool Put(IntakeItem item);
    // Waits for items and takes them all; none once closed and empty.
    std::vector<IntakeItem> TakeAll();
    // No more items; TakeAll still hands out what is queued.
    void Close();
    // The intake's failure, which ends the session; the first one is kept
    // and the queue closes.
    void Fail(base::Error err);
    std::optional<base::Error> Failure() const;

   private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<IntakeItem> items_;       // guarded by mu_
    bool closed_ = false;                // guarded by mu_
    std::optional<base::Error> failed_;  // guarded by mu_
  };

  base::Status OnJob(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c,
                     const boost::json::value& msg, JobStream& stream, IntakeQueue* intake);
  base::Result<Accepted> Accept(JobStream& stream, const Job& job);
  // The session's intake task: stores and confirms what `q` holds until it
  // is closed and empty.
  void StoreJobs(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c, IntakeQueue& q);
  base::Status StoreBatch(const base::ContextPtr& ctx, const std::shared_ptr<Conn>& c,
                          std::vector<IntakeItem>& batch);
  base::Status Confirm(const std::shared_ptr<Conn>& c, const Job& job, bool repeat);
  void ResumePending(const std::vector<PendingJob>& jobs);
  std::vector<std::string> CurrentProblems(const base::Error* spooler_err) const;
  Heartbeat MakeHeartbeat() const;
  void Worker(const base::ContextPtr& ctx);
  Result PrintOne(const base::ContextPtr& ctx, const WorkQueue::Item& item);
  void Finish(const Report& r, const std::optional<WatchedJob>& w,
              const std::string& start_next = {});
  void Send(const Report& r);
  void Emit(const Report& r);

  void WatchSpooler(const base::ContextPtr& ctx);

  // What wakes the spooler watch, and the jobs it must not look at yet.
  // Lock order: mu, then the job store's.
  struct WatchWake {
    static constexpr size_t kRecent = 256;
    std::mutex Mu;
    std::condition_variable Cv;
    bool Woken = false;                 // guarded by mu
    bool Ended = false;                 // guarded by mu
    std::deque<uint32_t> Recent;        // guarded by mu: spooler job IDs of recent events
    std::set<std::string> Unannounced;  // guarded by mu: followed, "spooled" not yet sent
    SpoolEvents* Events = nullptr;      // guarded by mu: the watch's, while it runs
  };
  std::shared_ptr<WatchWake> watch_wake_ = std::make_shared<WatchWake>();
  void CheckWatched(const base::ContextPtr& ctx);
  // Ends the watch of the jobs a pass found finished: one write for all,
  // then their reports.
  void EndWatches(const std::vector<Report>& rs);

  std::mutex gate_;
  bool paused_ = false;             // guarded by gate_
  std::set<std::string> inflight_;  // guarded by gate_: placed, not yet stored

  JobStore store_;
  WorkQueue work_{kWorkCapacity};

  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;  // guarded by mu_
  base::SysTime next_check_{};  // guarded by mu_

  std::mutex rng_mu_;
  std::mt19937_64 rng_{std::random_device{}()};  // guarded by rng_mu_

  std::mutex updates_mu_;
  std::vector<UpdateTask> updates_;  // guarded by updates_mu_
};

}  // namespace hub
