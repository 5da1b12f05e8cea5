// The error-report client: turns events into envelopes and posts them to the
// project's envelope endpoint from one background thread, so that the caller
// never waits for the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "errreport/dsn.h"
#include "errreport/event.h"

namespace errreport {

// One envelope on its way out.
struct Post {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// Sends one post; fails on a transport error or a status other than 2xx. It
// must return soon after `ctx` ends.
using Transport = std::function<base::Status(const base::ContextPtr& ctx, const Post& post)>;

// The transport over HTTP(S), each post limited to `timeout`.
Transport HttpTransport(std::chrono::milliseconds timeout);

// The event as the JSON payload of an envelope item.
std::string EventJSON(const Event& e, std::string_view sdk_version);
// A whole envelope holding one event item.
std::string EnvelopeOf(const Event& e, std::string_view sdk_version, base::SysTime sent_at);

class Client {
 public:
  struct Options {
    std::string DSN;
    std::string Release;
    std::string Environment;
    // The client's own version, sent in the auth header and the event's sdk.
    std::string Version;
    // Every event passes it before it is queued.
    std::function<Event(Event)> BeforeSend;
    // Empty: HttpTransport(send_timeout).
    errreport::Transport Transport;
    std::chrono::milliseconds SendTimeout{10000};
    // Events waiting beyond this are dropped.
    size_t QueueCapacity = 30;
  };

  // Parses the DSN and starts the sender thread; an unusable DSN is an error.
  static base::Result<std::unique_ptr<Client>> Start(Options opts);

  // Ends a post under way, drops what is queued and stops the thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Completes the event (id, time, release, environment, computer name),
  // filters it and queues it. Never waits for the network; when the queue is
  // full the event is dropped. Safe from several threads.
  void Capture(Event e);

  // Waits until every queued event has been posted (or failed), at most
  // `timeout`. True when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

  // The error of the last post that failed, if any (posts are never
  // retried; this lets a caller that must know, like a test command, tell).
  std::optional<base::Error> LastFailure() const;

 private:
  Client(Options opts, DSN dsn);
  void Run();

  Options opts_;
  DSN dsn_;
  std::string hostname_;
  base::ContextPtr ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  std::optional<base::Error> last_failure_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace errreport
