/*
 * Accepts loopback TCP connections on a port the system picks. It runs one blocking accept at a
 * time on its own thread and gives each connection, with a fresh io_context, to the callback. The
 * destructor wakes that blocked accept by connecting to itself. ClosedPort binds a port without
 * listening, so connections to it are refused while it lives.
 */
#include "nettest/listener.h"

#include "net/connect.h"

namespace nettest {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

net::Stream Accepted::TakeStream() && { return net::MakeStream(Ioc, std::move(Socket)); }

base::Result<std::unique_ptr<Listener>> Listener::Start(std::function<void(Accepted)> on_accept) {
  std::unique_ptr<Listener> l(new Listener());
  l->on_accept_ = std::move(on_accept);
  ErrorCode ec;
  // Port 0 lets the system pick a free port. It is read back after listen.
  const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  l->acceptor_.open(loopback.protocol(), ec);
  if (!ec) l->acceptor_.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(loopback, ec);
  // Backlog of 128 pending connections.
  if (!ec) l->acceptor_.listen(128, ec);
  if (ec) return base::Fail(net::IOError("test server: listen", ec));
  // The port is set before the accept thread starts, so Port() is valid as soon as Start returns.
  l->port_ = l->acceptor_.local_endpoint(ec).port();
  l->thread_ = std::thread([p = l.get()] { p->Loop(); });
  return l;
}

Listener::~Listener() {
  // The thread is joinable only when Start got far enough to launch it.
  if (thread_.joinable()) {
    stopping_ = true;
    // A connection of our own wakes the blocked accept, which then sees
    // the stop.
    asio::io_context ioc(1);
    Tcp::socket wake(ioc);
    ErrorCode ec;
    wake.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)}, ec);
    thread_.join();
  }
}

void Listener::Loop() {
  for (;;) {
    // A new io_context for each connection, so whoever takes it can run it on any thread without
    // sharing.
    auto ioc = std::make_shared<asio::io_context>(1);
    ErrorCode ec;
    Tcp::socket s = acceptor_.accept(*ioc, ec);
    // This is checked before the error, so the destructor's own wake-up connection is accepted and
    // then dropped here.
    if (stopping_) return;
    // A failed accept is simply retried.
    if (ec) continue;
    s.set_option(Tcp::no_delay(true), ec);
    on_accept_(Accepted{std::move(ioc), std::move(s)});
  }
}

base::Result<ClosedPort> ClosedPort::Take() {
  ClosedPort p;
  p.ioc_ = std::make_unique<asio::io_context>(1);
  p.socket_ = std::make_unique<Tcp::socket>(*p.ioc_);
  ErrorCode ec;
  const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  // The socket is bound but never listens, so connects are refused and the port stays taken.
  p.socket_->open(loopback.protocol(), ec);
  if (!ec) p.socket_->bind(loopback, ec);
  if (ec) return base::Fail(net::IOError("closed port: bind", ec));
  p.port_ = p.socket_->local_endpoint(ec).port();
  return p;
}

std::string ClosedPort::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace nettest
