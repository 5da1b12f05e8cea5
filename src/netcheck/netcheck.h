// The connection diagnosis: when the hub session fails for a plain network
// reason, find out whether the internet is down, the app server is
// unreachable, the app server answers with an error, or the server is fine
// and something between blocks the session, and put that finding on the
// status board.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "net/http.h"
#include "status/board.h"

namespace netcheck {

// The least time between two diagnoses while the kind of failure stays the
// same.
inline constexpr std::chrono::seconds kConnectionCheckEvery{15};
// The overall time limit of one probe with the default client.
inline constexpr std::chrono::seconds kProbeTimeout{8};

// Sends one request; a transport failure is an error, any HTTP status an
// answer. Must be safe to call from several threads at once.
using HttpClient = std::function<base::Result<net::HttpResponse>(const base::ContextPtr&,
                                                                 const net::HttpRequest&)>;

// The two connectivity-check addresses built into the agent.
std::vector<std::string> InternetChecks();

// The probes of one diagnosis.
struct Checker {
  // Used for every probe; when unset, each probe is one net::HttpDo with an
  // overall time limit of 8 seconds.
  HttpClient Client;
  // Internet probe addresses; InternetChecks() when empty.
  std::vector<std::string> Internet;

  // One of "connection_blocked" (the app server's "/livez" answered 200),
  // "server_error" (it answered another status), "server_unreachable" (it
  // did not answer, an internet probe did) or "no_internet". All probes run
  // at once, so this takes at most about one probe time limit. Probes never
  // fail the diagnosis: a failed probe counts as unanswered.
  std::string Diagnose(const base::ContextPtr& ctx, std::string_view base_url) const;

  struct Answer {
    int Status = 0;
    bool Answered = false;
  };
  // One GET without a body; any transport failure gives an unanswered result.
  Answer Status(const base::ContextPtr& ctx, const std::string& url) const;
  // The client the probes use.
  HttpClient ProbeClient() const;
};

// The kind of a session failure, from its message in lower case: "" for no
// error, "answered" (the server answered with an HTTP status), "dns",
// "network" or "other".
std::string FailureKind(const base::Error* err);

// Runs at most one diagnosis at a time, and for a steady kind of failure at
// most one every 15 seconds. One per agent process; safe from any thread.
// The destructor waits for a diagnosis in progress, which ends soon once
// the context given to Run has ended.
class ConnectionCheck {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ConnectionCheck() = default;
  ConnectionCheck(const ConnectionCheck&) = delete;
  ConnectionCheck& operator=(const ConnectionCheck&) = delete;
  ~ConnectionCheck();

  // The probes; set before the first Run.
  netcheck::Checker Checker;
  // Where the check reads the time (for the 15-second spacing); set before
  // the first Run.
  Clock Now = [] { return std::chrono::steady_clock::now(); };

  // A session failed with `err` and the board's code for it is "network".
  // A new kind of failure clears the board's earlier finding at once. When
  // a diagnosis is due, starts it in a task of its own and returns; its
  // finding is logged ("Connection check", result=<finding>) and offered to
  // the board, unless `ctx` has ended by then.
  void Run(const base::ContextPtr& ctx, const std::string& base_url, const base::Error* err,
           std::shared_ptr<status::Board> board, const base::Logger& log);
  // A session was established: the next failure counts as a new kind.
  void Connected();
  // Waits until no diagnosis is in progress.
  void Wait();

 private:
  std::mutex mu_;
  bool running_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::string kind_;
  std::thread worker_;
};

}  // namespace netcheck
