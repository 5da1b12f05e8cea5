#include "nettest/httpserver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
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
  ~Server() override {
    ctx_->Cancel();
    listener_.reset();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes connection threads blocked in a read.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  base::Status Init(const TestCA* ca) {
    if (ca) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ErrorCode ec;
      tls_->use_certificate_chain(asio::buffer(ca->ServerCertPem()), ec);
      if (!ec) tls_->use_private_key(asio::buffer(ca->ServerKeyPem()), asio::ssl::context::pem, ec);
      if (ec) return base::Failf("test HTTP server: TLS set-up: {}", ec.message());
    }
    handler_ = [](const net::ServerRequest&) {
      return net::ServerResponse{404, {}, "404 page not found\n"};
    };
    auto l = Listener::Start([this](int fd) { OnAccept(fd); });
    if (!l) return base::Fail(l.error());
    listener_ = std::move(*l);
    return base::Ok();
  }

  int Port() const override { return listener_->Port(); }
  std::string URL() const override {
    return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", Port());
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
  void OnAccept(int fd) {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    count_++;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }

  template <class Stream>
  void Exchange(Stream& stream) {
    beast::flat_buffer buf;
    for (;;) {
      ErrorCode ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(1u << 30);
      http::read(stream, buf, parser, ec);
      if (ec) return;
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
        requests_.push_back(req);
        handler = handler_;
      }
      net::ServerResponse r = handler(req);
      if (ctx_->Done()) return;
      http::response<http::string_body> res(static_cast<http::status>(r.Status), msg.version());
      for (const auto& h : r.Headers) res.insert(h.Name, h.Value);
      res.body() = std::move(r.Body);
      res.keep_alive(msg.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !msg.keep_alive()) return;
    }
  }

  void Serve(int fd) {
    asio::io_context ioc(1);
    ErrorCode ec;
    if (tls_) {
      asio::ssl::stream<Tcp::socket> s(ioc, *tls_);
      s.next_layer().assign(Tcp::v4(), fd, ec);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) Exchange(s);
      s.next_layer().shutdown(Tcp::socket::shutdown_both, ec);
      Forget(fd);
      s.next_layer().close(ec);
    } else {
      Tcp::socket s(ioc);
      s.assign(Tcp::v4(), fd, ec);
      Exchange(s);
      s.shutdown(Tcp::socket::shutdown_both, ec);
      Forget(fd);
      s.close(ec);
    }
  }

  // The descriptor is about to close: the destructor must not touch it.
  void Forget(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
  }

  base::ContextPtr ctx_ = base::Context::Background()->Child();
  std::unique_ptr<asio::ssl::context> tls_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<net::ServerRequest> requests_;
  int count_ = 0;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const TestCA* ca) {
  auto s = std::make_unique<Server>();
  if (auto st = s->Init(ca); !st) return base::Fail(st.error());
  return std::unique_ptr<HttpServer>(std::move(s));
}

}  // namespace nettest
