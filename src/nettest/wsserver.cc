/*
 * Serves WebSocket connections for tests. A Listener hands each accepted socket, with an
 * io_context of its own, to a Conn, and the Conn runs that context on its own thread. Each Conn
 * reads the HTTP upgrade request, records it in Shared and asks the decider. It then either writes
 * a refusal, or completes the handshake and queues itself in Shared::Accepted for Server::Accept.
 * Caller threads act on a Conn by posting work to its io_context, then wait on the Conn's mutex
 * and condition variable for the I/O thread to report back. Server keeps every Conn it started and
 * joins them all when destroyed, after resetting its TLS front and listener.
 */
#include "nettest/wsserver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "net/http.h"
#include "nettest/listener.h"
#include "nettest/testca.h"

namespace nettest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Looks the name up with net::FindHeader over the headers in the order they were received.
std::string UpgradeRequest::Header(std::string_view name) const {
  return net::FindHeader(Headers, name);
}

namespace {

// What the server and its connections share.
struct Shared {
  // Guards every other field and is the mutex Cv waits on; connections lock it from their I/O
  // threads, the test from its own.
  std::mutex Mu;
  std::condition_variable Cv;
  // Copied under Mu once per upgrade and then called outside the lock, so a slow decider does not
  // hold Mu while it runs.
  std::function<UpgradeDecision(const UpgradeRequest&)> Decide;
  // Each connection copies this when its request arrives, so a change affects only later upgrades.
  bool AnswerPings = true;
  // Connections whose handshake succeeded, oldest first, waiting for Server::Accept; Server's
  // destructor clears whatever is left.
  std::deque<std::shared_ptr<WsConn>> Accepted;
  // Appended before the decider runs, so refused requests are included.
  std::vector<UpgradeRequest> Requests;
  // Counts successful handshakes; Accept taking a connection does not lower it.
  int Count = 0;
};

// Lets Server hold its connections through a type that adds Join to WsConn.
class ConnBase : public WsConn {
 public:
  virtual void Join() = 0;
};

// enable_shared_from_this lets the handshake handler queue a shared pointer to this Conn in
// Shared::Accepted.
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn> {
 public:
  // Takes the accepted socket together with the io_context it is bound to; nothing is read until
  // Start.
  Conn(std::shared_ptr<Shared> shared, Accepted a)
      : shared_(std::move(shared)), ioc_(std::move(a.Ioc)), ws_(std::move(a.Socket)) {}

  // The first read is posted before the thread starts, so run() has work. run() returns once
  // nothing is pending, and the thread then sets ended_ to wake every waiter.
  void Start() {
    asio::post(*ioc_, [this] { ReadUpgrade(); });
    thread_ = std::thread([this] {
      ioc_->run();
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }

  // Drop sets dropping_, which frees a thread blocked in Stall, and shuts the socket so pending
  // operations fail and run() runs out of work; only then can join return.
  void Join() override {
    Drop();
    if (thread_.joinable()) thread_.join();
  }

  bool Send(const std::string& text) override { return SendFrame(text, true); }
  bool SendBinary(const std::string& data) override { return SendFrame(data, false); }
  // fin false leaves the message unfinished, so the client never sees its end.
  bool SendFirstPart(const std::string& text) override { return SendFrame(text, true, false); }

  // Asks the system from the caller's thread: it is meant for a stalled
  // connection, whose I/O thread would not answer.
  size_t Unread() const override {
    ErrorCode ec;
    // Reads the raw TCP socket directly; an error, such as a closed socket, reads as 0.
    size_t n = beast::get_lowest_layer(ws_).available(ec);
    return ec ? 0 : n;
  }

  // The frame goes to the I/O thread, and the caller waits up to 10 seconds for WriteNext to mark
  // state done. state is shared so it outlives a caller that gave up. The result is true only when
  // the write finished without error.
  bool SendFrame(const std::string& text, bool is_text, bool fin = true) {
    auto state = std::make_shared<std::pair<bool, ErrorCode>>(false, ErrorCode{});
    {
      std::lock_guard lock(mu_);
      // Checked first, so a send after the end fails at once instead of waiting the full 10
      // seconds.
      if (ended_ || closed_) return false;
    }
    // text is copied into the handler because the caller's string may be gone before the I/O
    // thread runs it.
    asio::post(*ioc_, [this, text, state, is_text, fin] {
      outbox_.push_back({text, state, is_text, fin});
      WriteNext();
    });
    // A connection that ended leaves its queued frames unsent: stop waiting
    // for them at once.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return state->first || ended_ || closed_; });
    return state->first && !state->second;
  }

  // Messages already in inbox_ are still returned after closed_ is set, until the inbox is empty.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  // Whatever the close handshake's outcome, the socket is then closed, which fails the pending
  // read and ends the connection.
  void Close() override {
    asio::post(*ioc_, [this] {
      ws_.async_close(websocket::close_code::normal, [this](ErrorCode) {
        ErrorCode ec;
        Socket().close(ec);
      });
    });
  }

  // dropping_ is set under the lock first so that a Stall in progress returns and the posted
  // shutdown can run on the freed I/O thread.
  void Drop() override {
    {
      std::lock_guard lock(mu_);
      dropping_ = true;
      cv_.notify_all();
    }
    asio::post(*ioc_, [this] {
      ErrorCode ec;
      Socket().shutdown(Tcp::socket::shutdown_both, ec);
      Socket().close(ec);
    });
  }

  // Only a change acts. Turning answering off posts Stall to block the I/O thread; turning it on
  // wakes the blocked Stall through cv_.
  void SetAnswerPings(bool answer) override {
    std::lock_guard lock(mu_);
    if (answer_ == answer) return;
    answer_ = answer;
    cv_.notify_all();
    if (!answer) asio::post(*ioc_, [this] { Stall(); });
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_ || ended_;
  }

  const UpgradeRequest& Request() const override { return request_; }

 private:
  Tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }

  // Blocks the I/O thread: nothing is read or written, no ping answered.
  void Stall() {
    // While stalled, a Send waits its full 10 seconds and returns false, because its posted write
    // never runs.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answer_ || dropping_; });
  }

  void ReadUpgrade() {
    // Reads one HTTP request from the raw socket into req_; a read error ends the connection.
    http::async_read(ws_.next_layer(), buf_, req_, [this](ErrorCode ec, size_t) {
      if (ec) return End();
      Decide();
    });
  }

  // Copies the target and headers into request_ and records them. A decider's non-zero status
  // refuses; with status 0, a request that is not a websocket upgrade is still refused with 400.
  void Decide() {
    request_.Target = std::string(req_.target());
    for (const auto& f : req_)
      request_.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
    std::function<UpgradeDecision(const UpgradeRequest&)> decide;
    bool answer_pings;
    {
      std::lock_guard lock(shared_->Mu);
      shared_->Requests.push_back(request_);
      decide = shared_->Decide;
      answer_pings = shared_->AnswerPings;
    }
    // With no decider, the default UpgradeDecision has Status 0 and so accepts.
    UpgradeDecision d = decide ? decide(request_) : UpgradeDecision{};
    if (d.Status != 0) return Refuse(std::move(d));
    if (!websocket::is_upgrade(req_))
      return Refuse(UpgradeDecision{400, {}, "not a websocket upgrade"});
    // 512 << 20 bytes is 512 MiB, the largest message this side will read.
    ws_.read_message_max(512u << 20);
    // answer_pings was captured from Shared when the request arrived, so the server's setting at
    // that moment decides whether the connection starts stalled.
    ws_.async_accept(req_, [this, answer_pings](ErrorCode ec) {
      if (ec) return End();
      {
        std::lock_guard lock(shared_->Mu);
        shared_->Count++;
        // Queued only after the handshake succeeds, so Accept never hands out a connection that
        // failed it.
        shared_->Accepted.push_back(this->shared_from_this());
        shared_->Cv.notify_all();
      }
      ReadNext();
      // On the I/O thread this only posts Stall, so the handler itself never blocks; the read is
      // already pending by then.
      if (!answer_pings) SetAnswerPings(false);
    });
  }

  void Refuse(UpgradeDecision d) {
    // 11 stands for HTTP/1.1. Connection: close and the send-side shutdown tell the client nothing
    // more follows, and End then closes the socket.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(d.Status), 11);
    for (const auto& h : d.Headers) res->insert(h.Name, h.Value);
    res->body() = std::move(d.Body);
    res->set(http::field::connection, "close");
    res->prepare_payload();
    // res is captured so the response lives until the write completes; the write's error is
    // ignored, because the connection ends either way.
    http::async_write(ws_.next_layer(), *res, [this, res](ErrorCode, size_t) {
      ErrorCode ec;
      Socket().shutdown(Tcp::socket::shutdown_send, ec);
      End();
    });
  }

  // Reads one whole message at a time, pushes its bytes to inbox_ and re-arms; the first error,
  // including a close from the client, ends the connection.
  void ReadNext() {
    ws_.async_read(rbuf_, [this](ErrorCode ec, size_t) {
      if (ec) return End();
      {
        std::lock_guard lock(mu_);
        inbox_.push_back(beast::buffers_to_string(rbuf_.data()));
        cv_.notify_all();
      }
      // Emptied so the next message does not append to this one.
      rbuf_.consume(rbuf_.size());
      ReadNext();
    });
  }

  // Runs on the I/O thread only. writing_ keeps a single write in flight; each completion pops its
  // frame, reports to the waiting sender and starts the next frame.
  void WriteNext() {
    if (writing_ || outbox_.empty()) return;
    writing_ = true;
    // Sets the opcode for the frame being started: text or binary.
    ws_.text(std::get<2>(outbox_.front()));
    ws_.async_write_some(std::get<3>(outbox_.front()), asio::buffer(std::get<0>(outbox_.front())),
                         [this](ErrorCode ec, size_t) {
                           auto state = std::get<1>(outbox_.front());
                           outbox_.pop_front();
                           writing_ = false;
                           {
                             std::lock_guard lock(mu_);
                             state->first = true;
                             state->second = ec;
                             cv_.notify_all();
                           }
                           WriteNext();
                         });
  }

  // Sets closed_ and not ended_: run() may still have handlers to finish, and ended_ is set only
  // once it returns.
  void End() {
    ErrorCode ec;
    Socket().close(ec);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<asio::io_context> ioc_;
  websocket::stream<Tcp::socket> ws_;
  std::thread thread_;
  UpgradeRequest request_;

  // I/O thread only.
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  beast::flat_buffer rbuf_;
  // Message, its result for the sender, whether it is text, whether it ends
  // the message.
  std::deque<std::tuple<std::string, std::shared_ptr<std::pair<bool, ErrorCode>>, bool, bool>>
      outbox_;
  // True while an async write is pending.
  bool writing_ = false;

  // mutable so that the const Closed can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  // closed_: End ran; ended_: run() returned; dropping_: Drop was called, which releases Stall;
  // answer_: false while stalled.
  bool closed_ = false;
  bool ended_ = false;
  bool dropping_ = false;
  bool answer_ = true;
};

class Server final : public WsServer {
 public:
  // Front and listener go first so that no new connection arrives. conns_ is swapped out under
  // mu_, and the joins run without it, since each join waits on that Conn's thread.
  ~Server() override {
    front_.reset();
    listener_.reset();
    std::vector<std::shared_ptr<ConnBase>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c->Join();
    // Connections never taken by Accept hold the shared state that holds them.
    std::lock_guard lock(shared_->Mu);
    shared_->Accepted.clear();
  }

  // With a CA, the front relays TLS to the plain listener port. A front failure fails Init and so
  // WsServer::Start.
  base::Status Init(const TestCA* ca) {
    auto l = Listener::Start([this](Accepted a) { OnAccept(std::move(a)); });
    if (!l) return base::Fail(l.error());
    listener_ = std::move(*l);
    if (ca) {
      auto f = ca->Front(listener_->Port());
      if (!f) return base::Fail(base::Error::Wrap("test websocket server: TLS set-up", f.error()));
      front_ = std::move(*f);
    }
    return base::Ok();
  }

  // With TLS, the front's port: the plain one behind it is the server's
  // own business.
  int Port() const override { return front_ ? front_->Port() : listener_->Port(); }
  std::string URL() const override {
    // wss URLs use TestCA::Host rather than the loopback address.
    return front_ ? fmt::format("wss://{}:{}", TestCA::Host(), Port())
                  : fmt::format("ws://127.0.0.1:{}", Port());
  }

  void SetDecider(std::function<UpgradeDecision(const UpgradeRequest&)> decide) override {
    std::lock_guard lock(shared_->Mu);
    shared_->Decide = std::move(decide);
  }
  // RefuseWith(401), for example, answers every later upgrade with 401 and an empty body; 0
  // removes the decider.
  void RefuseWith(int status) override {
    if (status == 0) return SetDecider(nullptr);
    SetDecider([status](const UpgradeRequest&) { return UpgradeDecision{status, {}, ""}; });
  }
  // Affects only connections whose request arrives afterwards; accepted ones keep their own
  // setting.
  void SetAnswerPings(bool answer) override {
    std::lock_guard lock(shared_->Mu);
    shared_->AnswerPings = answer;
  }

  // Returns nullptr when nothing was queued within timeout; each connection is handed out once,
  // oldest first.
  std::shared_ptr<WsConn> Accept(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(shared_->Mu);
    shared_->Cv.wait_for(lock, timeout, [&] { return !shared_->Accepted.empty(); });
    if (shared_->Accepted.empty()) return nullptr;
    auto c = shared_->Accepted.front();
    shared_->Accepted.pop_front();
    return c;
  }
  std::vector<UpgradeRequest> Requests() const override {
    std::lock_guard lock(shared_->Mu);
    return shared_->Requests;
  }
  int ConnectionCount() const override {
    std::lock_guard lock(shared_->Mu);
    return shared_->Count;
  }

 private:
  // Runs on the Listener's accept path. The Conn starts its thread before it is stored and stays
  // in conns_ until the destructor joins it.
  void OnAccept(Accepted a) {
    auto conn = std::make_shared<Conn>(shared_, std::move(a));
    conn->Start();
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(conn));
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<TlsFront> front_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ConnBase>> conns_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace

// A failed Init destroys the half-built server, and its destructor resets whatever Init had set
// up.
base::Result<std::unique_ptr<WsServer>> WsServer::Start(const TestCA* ca) {
  auto s = std::make_unique<Server>();
  if (auto st = s->Init(ca); !st) return base::Fail(st.error());
  return std::unique_ptr<WsServer>(std::move(s));
}

}  // namespace nettest
