// Connections of our own to cupsd with a time limit on every request;
// shared by the spooler queries and the event watch. Internal to the module.
#pragma once

#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/text.h"

namespace printing::cupsconn {

// Connect time limit, and the time one request to cupsd may take.
inline constexpr int kConnectMillis = 2000;
inline constexpr auto kRequestLimit = std::chrono::seconds(2);

struct IppDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// Ends requests that run past their time limit by shutting their socket
// down, which makes the blocked libcups read fail at once. One thread serves
// every connection of the process.
//
// libcups can limit a read itself (httpSetTimeout with a callback that gives
// up), but then polls before every small read: three times the CPU for the
// state of 50 printers. A socket receive time limit is no help either: libcups
// then waits on in its own 60-second loop.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  static Watchdog& Get() {
    static Watchdog* w = new Watchdog();  // lives as long as the process
    return *w;
  }

  uint64_t Arm(int fd, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    armed_[id] = {fd, deadline};
    cv_.notify_one();
    return id;
  }
  // After Disarm returns, the socket is never touched for this id, so the
  // caller may close it.
  // Returns false when the time limit had passed and the socket was shut.
  bool Disarm(uint64_t id) {
    std::lock_guard lock(mu_);
    return armed_.erase(id) == 1;
  }

 private:
  Watchdog() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (armed_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = std::min_element(armed_.begin(), armed_.end(), [](const auto& a, const auto& b) {
        return a.second.second < b.second.second;
      });
      if (Clock::now() >= first->second.second) {
        ::shutdown(first->second.first, SHUT_RDWR);
        armed_.erase(first);
        continue;
      }
      // A copy: the entry may go while the lock is released.
      Clock::time_point until = first->second.second;
      cv_.wait_until(lock, until);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::pair<int, Clock::time_point>> armed_;
  std::thread thread_;
};

// A connection of our own to cupsd: the shared default one waits minutes on
// a scheduler that accepts but does not answer.
class Conn {
 public:
  ~Conn() { httpClose(http_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static base::Result<std::unique_ptr<Conn>> Open() {
    const char* server = cupsServer();
    http_t* h = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             kConnectMillis, nullptr);
    if (!h) {
      // httpConnect2 leaves no reliable errno; a missing socket file is the
      // common case worth naming.
      int err = ECONNREFUSED;
      struct stat st;
      if (server[0] == '/' && ::stat(server, &st) != 0) err = errno;
      return base::Fail(base::Error(fmt::format("cannot connect to the print server {}: {}", server,
                                                std::strerror(err)))
                            .WithErrno(err));
    }
    return std::unique_ptr<Conn>(new Conn(h));
  }

  http_t* get() const { return http_; }

  // Ends a request in progress on another thread at once (its read fails);
  // the connection is of no further use.
  void Shutdown() { ::shutdown(httpGetFd(http_), SHUT_RDWR); }

  // Whether a request ran past its time limit (the connection is then shut).
  bool TimedOut() const { return timed_out_; }

  // Limits the requests made while it lives.
  class Limit {
   public:
    explicit Limit(Conn& c, std::chrono::nanoseconds limit = kRequestLimit)
        : conn_(c),
          id_(Watchdog::Get().Arm(
              httpGetFd(c.http_),
              Watchdog::Clock::now() +
                  std::chrono::duration_cast<Watchdog::Clock::duration>(limit))) {}
    ~Limit() {
      if (!Watchdog::Get().Disarm(id_)) conn_.timed_out_ = true;
    }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

   private:
    Conn& conn_;
    uint64_t id_;
  };

 private:
  explicit Conn(http_t* h) : http_(h) {}
  http_t* http_;
  bool timed_out_ = false;
};

// Why the last request on `http` failed. A timed out or broken connection
// leaves cupsLastErrorString() stale, so the connection's own error comes
// first.
inline base::Error LastError(const Conn& conn) {
  if (conn.TimedOut()) {
    return base::Error(fmt::format("the print server did not answer in {}",
                                   base::FormatDuration(kRequestLimit)))
        .WithErrno(ETIMEDOUT);
  }
  if (int err = httpError(conn.get())) return base::Error(std::strerror(err)).WithErrno(err);
  const char* text = cupsLastErrorString();
  return base::Error(text && *text ? text : ippErrorString(cupsLastError()));
}

}  // namespace printing::cupsconn
