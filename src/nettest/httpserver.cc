/*
 * Runs the test HTTP server behind HttpServer::Start. A Listener accepts TCP connections and each
 * one is served on its own thread. Given a TestCA, a TLS front from that CA relays to the plain
 * port. A connection thread reads a request with Beast, records it, calls the current handler
 * outside the lock, and writes the reply, looping while keep-alive holds. Reads and writes run
 * asynchronously on the connection's own io_context, so the destructor can close sockets by
 * posting to those io_contexts. mu_ guards the handler, the request log, the counters, the
 * open-connection map and the thread list, which the accept and connection threads share.
 */
#include "nettest/httpserver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "nettest/listener.h"
#include "nettest/testca.h"

namespace nettest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

class Server final : public HttpServer {
 public:
  // The order matters. Cancelling ctx_ first ends handlers that wait on Ctx(). Dropping the front
  // and listener stops new connections. Then, under the lock, stopping_ makes any late OnAccept
  // drop its connection, and each open socket gets a close. The threads are joined outside the
  // lock because Serve takes mu_ as it finishes.
  ~Server() override {
    ctx_->Cancel();
    front_.reset();
    listener_.reset();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Ends the reads and writes in progress: each connection's socket
      // is closed on its own thread, by its io_context.
      for (auto& [id, conn] : open_) {
        // The close runs only when that connection's thread next runs its io_context inside Await.
        // So it never touches the socket at the same time as the thread's own read or write.
        asio::post(*conn.first, [socket = conn.second] {
          ErrorCode ec;
          socket->close(ec);
        });
      }
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  base::Status Init(const TestCA* ca) {
    // Until SetHandler is called, every request gets 404.
    handler_ = [](const net::ServerRequest&) {
      return net::ServerResponse{404, {}, "404 page not found\n"};
    };
    // The callback runs on the listener's accept thread.
    auto l = Listener::Start([this](Accepted a) { OnAccept(std::move(a)); });
    if (!l) return base::Fail(l.error());
    listener_ = std::move(*l);
    if (ca) {
      // The TLS front listens on a port of its own and relays to the plain listener's port.
      auto f = ca->Front(listener_->Port());
      if (!f) return base::Fail(base::Error::Wrap("test HTTP server: TLS set-up", f.error()));
      front_ = std::move(*f);
    }
    return base::Ok();
  }

  // With TLS, the front's port: the plain one behind it is the server's
  // own business.
  int Port() const override { return front_ ? front_->Port() : listener_->Port(); }
  std::string URL() const override {
    // With TLS, the URL uses TestCA::Host() so that the name the client dials matches the
    // certificate.
    return front_ ? fmt::format("https://{}:{}", TestCA::Host(), Port())
                  : fmt::format("http://127.0.0.1:{}", Port());
  }
  void SetHandler(Handler h) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  base::ContextPtr Ctx() const override { return ctx_; }
  std::vector<net::ServerRequest> Requests() const override {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int ConnectionCount() const override {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  void OnAccept(Accepted a) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Connections are counted even if they never send a request.
    count_++;
    const int id = next_id_++;
    // The shared_ptr keeps the connection alive for its thread. open_ holds its io_context and a
    // raw socket pointer, which Serve removes before the thread ends.
    auto conn = std::make_shared<Accepted>(std::move(a));
    open_[id] = {conn->Ioc, &conn->Socket};
    threads_.emplace_back([this, id, conn] { Serve(id, *conn); });
  }

  // Runs one asynchronous operation to its end on the connection's
  // io_context. Reads and writes are asynchronous so that the destructor
  // can end them from its own thread, through that io_context.
  template <class Start>
  static ErrorCode Await(asio::io_context& ioc, Start start) {
    // If run_one returns 0 before the completion runs (the io_context ran out of work or was
    // stopped), the result stays operation_aborted. restart() is needed because a previous run
    // that ran out of work leaves the io_context stopped.
    ErrorCode result = asio::error::operation_aborted;
    bool done = false;
    start([&](ErrorCode ec, size_t) {
      result = ec;
      done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    return result;
  }

  void Exchange(asio::io_context& ioc, Tcp::socket& stream) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Request bodies may be up to 1 GiB (1 << 30 bytes).
      parser.body_limit(1u << 30);
      // Any read error ends the exchange, whether the client closed the connection or the
      // destructor closed the socket.
      if (Await(ioc, [&](auto done) { http::async_read(stream, buf, parser, done); })) return;
      auto& msg = parser.get();
      net::ServerRequest req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      for (const auto& f : msg)
        req.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
      req.Body = msg.body();
      Handler handler;
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so it is visible even if the handler
        // hangs. The handler is copied under the lock and called outside it, so a slow handler
        // blocks neither SetHandler nor other connections.
        requests_.push_back(req);
        handler = handler_;
      }
      net::ServerResponse r = handler(req);
      // Once the server is stopping, no reply is written.
      if (ctx_->Done()) return;
      // The handler's status is cast straight to a Beast status, and the HTTP version echoes the
      // request's.
      http::response<http::string_body> res(static_cast<http::status>(r.Status), msg.version());
      for (const auto& h : r.Headers) res.insert(h.Name, h.Value);
      res.body() = std::move(r.Body);
      res.keep_alive(msg.keep_alive());
      res.prepare_payload();
      ErrorCode ec = Await(ioc, [&](auto done) { http::async_write(stream, res, done); });
      // The loop ends on a write error or when the request did not ask for keep-alive.
      if (ec || !msg.keep_alive()) return;
    }
  }

  void Serve(int id, Accepted& a) {
    Exchange(*a.Ioc, a.Socket);
    ErrorCode ec;
    // Errors are ignored because the socket may already be closed by the destructor or the peer.
    // Removing the entry afterwards stops the destructor from posting a close for this connection.
    a.Socket.shutdown(Tcp::socket::shutdown_both, ec);
    a.Socket.close(ec);
    std::lock_guard lock(mu_);
    open_.erase(id);
  }

  // A child of the background context, cancelled only by the destructor.
  base::ContextPtr ctx_ = base::Context::Background()->Child();
  std::unique_ptr<TlsFront> front_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<net::ServerRequest> requests_;
  int count_ = 0;
  bool stopping_ = false;
  int next_id_ = 0;
  // The connections being served: their io_context and socket.
  std::map<int, std::pair<std::shared_ptr<asio::io_context>, Tcp::socket*>> open_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const TestCA* ca) {
  auto s = std::make_unique<Server>();
  // If Init fails, the half-set-up server is destroyed here and only the error is returned.
  if (auto st = s->Init(ca); !st) return base::Fail(st.error());
  return std::unique_ptr<HttpServer>(std::move(s));
}

}  // namespace nettest
