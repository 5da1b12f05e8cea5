#include "net/websocket.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "net/connect.h"
#include "net/dial.h"
#include "net/tls.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr char kClosedText[] = "use of closed network connection";
// Received messages waiting for Read beyond this many stop the reading
// until Read catches up (the byte bound is the read limit).
constexpr size_t kMaxQueued = 1024;
// The most one read from the socket takes at a time.
constexpr size_t kPieceSize = 64 << 10;

struct WriteOp {
  std::string Data;
  bool Started = false;    // on the wire (partly, maybe)
  bool Abandoned = false;  // the writer gave up before it started
  bool Done = false;
  ErrorCode Ec;
};

struct PingOp {
  uint64_t Seq = 0;
  bool Sent = false;
  bool Done = false;
  bool Abandoned = false;
  ErrorCode Ec;
};

template <class Next>
class Conn final : public WebSocket {
 public:
  static constexpr bool kTLS = !std::is_same_v<Next, Tcp::socket>;

  explicit Conn(std::shared_ptr<asio::io_context> ioc) : ioc_(std::move(ioc)), ws_(*ioc_) {}

  ~Conn() override {
    Close();
    if (thread_.joinable()) {
      {
        base::MutexLock lock(mu_);
        stopping_ = true;
      }
      work_.reset();
      thread_.join();
    }
  }

  base::Status Handshake(const base::ContextPtr& ctx, const Target& t, const WebSocketOptions& opts,
                         Clock::time_point deadline);
  void Start();

  base::Result<std::string> Read() override;
  base::Status ReadPieces(const PieceFn& each) override;
  base::Status WriteText(std::string_view text, std::chrono::milliseconds timeout) override;
  base::Status Ping(std::chrono::milliseconds timeout) override;
  void Close() override;

 private:
  Tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }

  // All below run on the I/O thread.
  void StartRead();
  void OnRead(ErrorCode ec);
  void WriteNext();
  void PingNext();
  void OnPong(std::string_view payload);
  void FailPings(ErrorCode ec) REQUIRES(mu_);

  base::Error ReadError(ErrorCode ec) const;

  std::shared_ptr<asio::io_context> ioc_;
  websocket::stream<Next> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  size_t read_limit_ = 0;

  // I/O thread only.
  beast::flat_buffer rbuf_;
  bool reading_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  std::deque<std::shared_ptr<WriteOp>> writes_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;    // Close was called
  bool stopping_ GUARDED_BY(mu_) = false;  // the destructor runs
  bool paused_ GUARDED_BY(mu_) = false;    // reading waits for Read to take messages
  uint64_t pauses_ GUARDED_BY(mu_) = 0;    // how often reading was paused so far
  uint64_t arrivals_ GUARDED_BY(mu_) = 0;  // how many reads brought frames from the peer so far
  struct Piece {
    std::string Data;
    bool Last = false;  // the end of its message
  };
  std::deque<Piece> inbox_ GUARDED_BY(mu_);    // pieces of received messages, in order
  size_t inbox_messages_ GUARDED_BY(mu_) = 0;  // whole messages in inbox_
  size_t inbox_bytes_ GUARDED_BY(mu_) = 0;
  std::optional<base::Error> read_err_ GUARDED_BY(mu_);
  uint64_t next_ping_ GUARDED_BY(mu_) = 1;
  std::deque<std::shared_ptr<PingOp>> pings_ GUARDED_BY(mu_);
};

template <class Next>
base::Status Conn<Next>::Handshake(const base::ContextPtr& ctx, const Target& t,
                                   const WebSocketOptions& opts, Clock::time_point deadline) {
  ErrorCode ec;
  auto socket = ConnectTCP(ioc_, ctx, t.Host, t.Port, deadline);
  if (!socket) return base::Fail(socket.error());
  Socket() = std::move(*socket);
  read_limit_ = opts.ReadLimit;

  bool done = false;
  // Waits for the pending operation; on a time-out or cancellation closes the
  // socket and lets the aborted operation finish.
  auto wait = [&](std::string_view op) -> base::Status {
    RunEnd end = RunUntil(ioc_, done, deadline, ctx);
    if (end == RunEnd::kDone) return base::Ok();
    Socket().close(ec);
    ioc_->restart();
    ioc_->run();
    if (end == RunEnd::kCanceled) return base::Fail(ContextError(op, ctx));
    return base::Fail(TimeoutError(op));
  };

  if constexpr (kTLS) {
    if (auto st = ws_.next_layer().PrepareClient(t.Host); !st) return st;
    ErrorCode hec;
    ws_.next_layer().async_handshake([&](ErrorCode e) {
      hec = e;
      done = true;
    });
    if (auto st = wait("tls: handshake"); !st) return st;
    if (hec) return base::Fail(ws_.next_layer().HandshakeError(hec));
  }

  ws_.set_option(
      websocket::stream_base::decorator([headers = opts.Headers](websocket::request_type& req) {
        for (const auto& h : headers) req.erase(h.Name);
        for (const auto& h : headers) req.insert(h.Name, h.Value);
      }));
  ws_.read_message_max(opts.ReadLimit);
  ws_.auto_fragment(false);
  // Client frames are masked through this buffer: 4 KiB (the default) costs
  // one system call per 4 KiB of a large message.
  ws_.write_buffer_bytes(64u << 10);
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws_.set_option(pmd);
  // Time limits are ours (RunUntil, WriteText, Ping); keep Beast's off.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = websocket::stream_base::none();
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
  }

  websocket::response_type res;
  ErrorCode wec;
  done = false;
  ws_.async_handshake(res, t.HostHeader, t.Target, [&](ErrorCode e) {
    wec = e;
    done = true;
  });
  if (auto st = wait("websocket: handshake"); !st) return st;
  if (wec == websocket::error::upgrade_declined ||
      (wec && res.result_int() != 0 && res.result_int() != 101)) {
    Socket().close(ec);
    return base::Fail(base::Errorf("websocket: bad handshake: status code {}", res.result_int())
                          .Tagged(kBadHandshake));
  }
  if (wec) {
    Socket().close(ec);
    return base::Fail(IOError("websocket: handshake", wec));
  }
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      OnPong(std::string_view(payload.data(), payload.size()));
    } else {
      base::MutexLock lock(mu_);
      ++arrivals_;
    }
  });
  return base::Ok();
}

template <class Next>
void Conn<Next>::Start() {
  ioc_->restart();
  work_.emplace(ioc_->get_executor());
  asio::post(*ioc_, [this] { StartRead(); });
  thread_ = std::thread([this] {
    // A context that ended just as the dial finished may still stop the
    // loop once; only the destructor ends it for good.
    for (;;) {
      ioc_->run();
      base::MutexLock lock(mu_);
      if (stopping_) return;
      ioc_->restart();
    }
  });
}

template <class Next>
void Conn<Next>::StartRead() {
  if (reading_) return;
  reading_ = true;
  // A piece at a time: a large message is handed on as it arrives instead
  // of being gathered here first. Beast still applies the message limit to
  // the whole message.
  ws_.async_read_some(rbuf_, kPieceSize, [this](ErrorCode ec, size_t) { OnRead(ec); });
}

template <class Next>
base::Error Conn<Next>::ReadError(ErrorCode ec) const {
  if (ec == websocket::error::message_too_big) {
    return base::Errorf("websocket: read: message larger than the read limit of {} bytes",
                        read_limit_)
        .WithCode("message_too_big");
  }
  if (ec == websocket::error::closed) {
    const auto& reason = ws_.reason();
    std::string text = fmt::format("websocket: close {}", static_cast<int>(reason.code));
    if (reason.code == websocket::close_code::normal) text += " (normal)";
    if (!reason.reason.empty())
      text += ": " + std::string(reason.reason.data(), reason.reason.size());
    return base::Error(text);
  }
  if (ec == asio::error::operation_aborted)
    return base::Error(std::string("websocket: read: ") + kClosedText);
  return base::Error(IOError("websocket: read", ec).Message() + " (closed network connection)");
}

template <class Next>
void Conn<Next>::OnRead(ErrorCode ec) {
  reading_ = false;
  base::MutexLock lock(mu_);
  if (ec) {
    if (!read_err_) read_err_ = ReadError(ec);
    cv_.NotifyAll();
    FailPings(ec ? ec : asio::error::operation_aborted);
    return;
  }
  // Whatever came, the peer is alive: a ping waiting for its pong learns
  // that the pong may simply be queued behind it.
  ++arrivals_;
  bool last = ws_.is_message_done();
  if (!ws_.got_text()) {
    // Only text messages are messages here; a binary one is dropped, piece
    // by piece.
    rbuf_.consume(rbuf_.size());
    StartRead();
    return;
  }
  if (rbuf_.size() > 0 || last) {
    inbox_bytes_ += rbuf_.size();
    inbox_.push_back(Piece{beast::buffers_to_string(rbuf_.data()), last});
    if (last) ++inbox_messages_;
    rbuf_.consume(rbuf_.size());
    cv_.NotifyAll();
  }
  if (inbox_messages_ >= kMaxQueued || inbox_bytes_ > read_limit_) {
    paused_ = true;
    ++pauses_;
  } else {
    StartRead();
  }
}

template <class Next>
base::Status Conn<Next>::ReadPieces(const PieceFn& each) {
  for (;;) {
    Piece piece;
    {
      base::MutexLock lock(mu_);
      while (!closed_ && inbox_.empty() && !read_err_) cv_.Wait(lock);
      if (closed_) return base::Failf("websocket: read: {}", kClosedText);
      if (inbox_.empty()) return base::Fail(*read_err_);
      piece = std::move(inbox_.front());
      inbox_.pop_front();
      inbox_bytes_ -= piece.Data.size();
      if (piece.Last) --inbox_messages_;
      if (paused_ && inbox_messages_ < kMaxQueued / 2 && inbox_bytes_ <= read_limit_ / 2) {
        paused_ = false;
        cv_.NotifyAll();
        asio::post(*ioc_, [this] { StartRead(); });
      }
    }
    if (auto st = each(piece.Data, piece.Last); !st) {
      Close();
      return st;
    }
    if (piece.Last) return base::Ok();
  }
}

template <class Next>
base::Result<std::string> Conn<Next>::Read() {
  std::string msg;
  auto st = ReadPieces([&](std::string_view piece, bool) {
    if (msg.empty()) {
      msg = std::string(piece);
    } else {
      msg += piece;
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return msg;
}

template <class Next>
void Conn<Next>::WriteNext() {
  if (writing_) return;
  std::shared_ptr<WriteOp> op;
  {
    base::MutexLock lock(mu_);
    while (!writes_.empty() && writes_.front()->Abandoned) writes_.pop_front();
    if (writes_.empty()) return;
    op = writes_.front();
    op->Started = true;
  }
  writing_ = true;
  ws_.text(true);
  ws_.async_write(asio::buffer(op->Data), [this, op](ErrorCode ec, size_t) {
    writing_ = false;
    writes_.pop_front();
    {
      base::MutexLock lock(mu_);
      op->Ec = ec;
      op->Done = true;
      cv_.NotifyAll();
    }
    WriteNext();
  });
}

template <class Next>
base::Status Conn<Next>::WriteText(std::string_view text, std::chrono::milliseconds timeout) {
  auto op = std::make_shared<WriteOp>();
  op->Data.assign(text);
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Failf("websocket: write: {}", kClosedText);
  }
  asio::post(*ioc_, [this, op] {
    writes_.push_back(op);
    WriteNext();
  });
  base::MutexLock lock(mu_);
  const auto deadline = base::CondVar::Clock::now() + timeout;
  while (!op->Done && !closed_ && cv_.WaitUntil(lock, deadline)) {
  }
  if (op->Done && !op->Ec) return base::Ok();
  if (op->Done) return base::Fail(IOError("websocket: write", op->Ec));
  if (closed_) return base::Failf("websocket: write: {}", kClosedText);
  if (!op->Started) {
    // Still queued behind other writes: drop it, the connection stays good.
    op->Abandoned = true;
    return base::Fail(TimeoutError("websocket: write"));
  }
  lock.Unlock();
  // Part of the message may be on the wire: the connection is unusable.
  Close();
  return base::Fail(TimeoutError("websocket: write"));
}

template <class Next>
void Conn<Next>::PingNext() {
  if (pinging_) return;
  std::shared_ptr<PingOp> op;
  {
    base::MutexLock lock(mu_);
    for (auto& p : pings_) {
      if (!p->Sent && !p->Abandoned) {
        op = p;
        break;
      }
    }
    if (!op) return;
    op->Sent = true;
  }
  pinging_ = true;
  std::string payload = std::to_string(op->Seq);
  ws_.async_ping(websocket::ping_data(payload.c_str()), [this, op](ErrorCode ec) {
    pinging_ = false;
    if (ec) {
      base::MutexLock lock(mu_);
      op->Ec = ec;
      op->Done = true;
      cv_.NotifyAll();
    }
    PingNext();
  });
}

template <class Next>
void Conn<Next>::OnPong(std::string_view payload) {
  uint64_t seq = 0;
  for (char c : payload) {
    if (c < '0' || c > '9') return;  // not one of ours
    seq = seq * 10 + static_cast<uint64_t>(c - '0');
  }
  base::MutexLock lock(mu_);
  while (!pings_.empty() && pings_.front()->Seq <= seq) {
    auto& op = pings_.front();
    if (op->Sent) op->Done = true;
    pings_.pop_front();
  }
  cv_.NotifyAll();
}

template <class Next>
void Conn<Next>::FailPings(ErrorCode ec) {
  for (auto& op : pings_) {
    op->Ec = ec;
    op->Done = true;
  }
  pings_.clear();
  cv_.NotifyAll();
}

template <class Next>
base::Status Conn<Next>::Ping(std::chrono::milliseconds timeout) {
  auto op = std::make_shared<PingOp>();
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Failf("websocket: ping: {}", kClosedText);
    if (read_err_) return base::Fail(base::Error::Wrap("websocket: ping", *read_err_));
    op->Seq = next_ping_++;
    pings_.push_back(op);
  }
  asio::post(*ioc_, [this] { PingNext(); });
  base::MutexLock lock(mu_);
  // A pong can only be seen while the reader reads, and only after what the
  // peer sent before it. So the ping fails only after a whole `timeout` in
  // which the reader read and nothing at all arrived. While the reader waits
  // for Read to take messages (our own back-pressure, not a silent peer),
  // the ping waits too; once reading resumes, or while messages keep
  // arriving ahead of the pong, it gets its whole time again.
  for (;;) {
    uint64_t pauses = pauses_;
    uint64_t arrivals = arrivals_;
    const auto deadline = base::CondVar::Clock::now() + timeout;
    auto answered = [&]() REQUIRES(mu_) { return op->Done || closed_ || read_err_; };
    while (!answered() && cv_.WaitUntil(lock, deadline)) {
    }
    if (answered()) break;
    if (paused_) {
      while (paused_ && !answered()) cv_.Wait(lock);
      continue;
    }
    if (pauses_ == pauses && arrivals_ == arrivals) break;
  }
  if (op->Done && !op->Ec) return base::Ok();
  if (op->Done) {
    if (read_err_) return base::Fail(base::Error::Wrap("websocket: ping", *read_err_));
    return base::Fail(IOError("websocket: ping", op->Ec));
  }
  if (closed_) return base::Failf("websocket: ping: {}", kClosedText);
  op->Abandoned = true;
  return base::Fail(
      base::Errorf("no pong within {}", base::FormatDuration(timeout)).Tagged(kTimeout));
}

template <class Next>
void Conn<Next>::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.NotifyAll();
  }
  if (!thread_.joinable()) return;
  asio::post(*ioc_, [this] {
    ErrorCode ec;
    // Ends pending reads and writes first: a write blocked on a peer that
    // reads nothing must finish (aborted) for the I/O thread to stop. Closing
    // alone does not always end it: under Wine a pending write survives the
    // socket's close for as long as the peer stalls.
    Socket().cancel(ec);
    Socket().shutdown(Tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  });
}

template <class Next>
base::Result<std::unique_ptr<WebSocket>> DialWith(const base::ContextPtr& ctx, const Target& t,
                                                  const WebSocketOptions& opts,
                                                  Clock::time_point deadline) {
  auto conn = std::make_unique<Conn<Next>>(std::make_shared<asio::io_context>(1));
  if (auto st = conn->Handshake(ctx, t, opts, deadline); !st) return base::Fail(st.error());
  conn->Start();
  return std::unique_ptr<WebSocket>(std::move(conn));
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::ContextPtr& ctx,
                                                         const std::string& url,
                                                         const WebSocketOptions& opts) {
  try {
    auto t = ParseTarget(url, "ws", "wss");
    if (!t) return base::Fail(base::Error::Wrap("websocket: dial", t.error()));
    Clock::time_point deadline = DeadlineAfter(opts.HandshakeTimeout);
    if (t->TLS) return DialWith<TlsStream>(ctx, *t, opts, deadline);
    return DialWith<Tcp::socket>(ctx, *t, opts, deadline);
  } catch (const std::exception& e) {
    return base::Failf("websocket: dial: {}", e.what());
  }
}

int RefusedStatus(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->Cause()) {
    if (e->Tag() != &kBadHandshake) continue;
    const std::string& m = e->Message();
    auto at = m.rfind("status code ");
    if (at == std::string::npos) return 0;
    return std::atoi(m.c_str() + at + 12);
  }
  return 0;
}

}  // namespace net
