// An in-memory hub for the hub client's unit tests: every dial gets a
// FakeConn whose messages the test pushes and whose writes it inspects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "hub/conn.h"

namespace hub::testing {

using namespace std::chrono_literals;

class FakeConn : public Conn {
 public:
  explicit FakeConn(size_t read_limit) : read_limit_(read_limit) {}

  // Blocks until a message is queued or the connection closes. Once closed it fails even if
  // messages remain queued. An oversized message is taken off the queue, closes the connection and
  // fails: with a read limit of 4, pushing "hello" fails this read and every later one.
  base::Result<std::string> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (closed_) return base::Fail(base::Error("use of closed network connection"));
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    if (m.size() > read_limit_) {
      closed_ = true;
      cv_.notify_all();
      return base::Fail(base::Error("message too big"));
    }
    return m;
  }

  // The hook is copied under the lock and run outside it, so it may call Push or Close on this
  // connection without deadlock. The text is appended only after the hook returns, so WaitWritten
  // sees it only then.
  base::Status WriteText(std::string_view text, std::chrono::nanoseconds) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(base::Error("use of closed network connection"));
      if (fail_writes_) return base::Fail(base::Error("broken pipe"));
      hook = on_write_;
    }
    if (hook) hook(std::string(text));
    std::lock_guard lock(mu_);
    outbox_.emplace_back(text);
    cv_.notify_all();
    return base::Ok();
  }

  // When pings are answered and the connection is open, the ping is counted and succeeds at once.
  // Otherwise it waits up to `timeout`, ending early on Close, and fails either way.
  base::Status Ping(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mu_);
    if (answer_pings_ && !closed_) {
      ++pings_;
      return base::Ok();
    }
    cv_.wait_for(lock, timeout, [&] { return closed_; });
    return base::Fail(base::Error("no pong"));
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Test side.
  void Push(std::string m) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(m));
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return outbox_;
  }
  // Written messages other than heartbeats.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (auto& m : Written()) {
      // Matches the exact text "type":"heartbeat" with no space after the colon, so a heartbeat
      // spaced differently counts as sent.
      if (m.find(R"("type":"heartbeat")") == std::string::npos) out.push_back(m);
    }
    return out;
  }
  // Waits (at most 10 s, so a broken client fails instead of hanging) for
  // `pred` over the written messages.
  bool WaitWritten(const std::function<bool(const std::vector<std::string>&)>& pred,
                   std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    // `pred` runs with mu_ held, so it must not call Written, Sent or any other locking member of
    // this connection.
    return cv_.wait_for(lock, limit, [&] { return pred(outbox_); });
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return closed_; });
  }
  void SetAnswerPings(bool on) {
    std::lock_guard lock(mu_);
    answer_pings_ = on;
  }
  void SetFailWrites(bool on) {
    std::lock_guard lock(mu_);
    fail_writes_ = on;
  }
  void OnWrite(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    on_write_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t read_limit_;
  bool closed_ = false;
  bool answer_pings_ = true;
  bool fail_writes_ = false;
  // Counts only pings answered at once; failed pings leave it unchanged.
  int pings_ = 0;
  std::deque<std::string> inbox_;
  std::vector<std::string> outbox_;
  std::function<void(const std::string&)> on_write_;
};

// Every dial is recorded (its headers and a count) before being refused or accepted. Accepted
// connections are kept in dial order for WaitConn. One mutex and condition variable serve all
// waiters.
class FakeHub {
 public:
  // Status answered to the next dials (0: accept).
  void Refuse(int status) {
    std::lock_guard lock(mu_);
    refuse_ = status;
  }
  // The lambda captures `this`, so the hub must outlive every copy of the dialer.
  hub::Dialer Dialer() {
    return [this](const base::ContextPtr&, const std::string&,
                  const DialOptions& opts) -> std::expected<std::shared_ptr<Conn>, DialError> {
      std::lock_guard lock(mu_);
      headers_.push_back(opts.Headers);
      ++dials_;
      cv_.notify_all();
      // A refused dial still counts in dials_ and headers_ but adds no connection. After one
      // refusal and one accept, WaitDials(2) holds while WaitConn(1) returns the accepted one.
      if (refuse_ != 0) return std::unexpected(DialError{base::Error("bad handshake"), refuse_});
      auto c = std::make_shared<FakeConn>(opts.ReadLimit);
      conns_.push_back(c);
      cv_.notify_all();
      return c;
    };
  }
  // Waits for the n-th (1-based) accepted connection.
  std::shared_ptr<FakeConn> WaitConn(size_t n) {
    std::unique_lock lock(mu_);
    // Gives nullptr after 10 s. `n` must be at least 1, since n - 1 indexes conns_.
    if (!cv_.wait_for(lock, 10s, [&] { return conns_.size() >= n; })) return nullptr;
    return conns_[n - 1];
  }
  bool WaitDials(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return dials_ >= n; });
  }
  std::vector<std::pair<std::string, std::string>> Headers(size_t i) {
    std::lock_guard lock(mu_);
    // Index `i` counts refused dials too; at() throws std::out_of_range when `i` is not below the
    // number of dials.
    return headers_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int refuse_ = 0;
  int dials_ = 0;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers_;
};

}  // namespace hub::testing
