// A TCP listener on 127.0.0.1 with a random port and an accept thread, used
// by the test servers.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "net/dial.h"

namespace nettest {

// One accepted connection (TCP_NODELAY set): its socket, on an io_context
// of its own that nothing runs yet, so the taker may run it on any thread.
struct Accepted {
  std::shared_ptr<boost::asio::io_context> Ioc;
  boost::asio::ip::tcp::socket Socket;
  // The connection as a net::Stream, for plain byte reads and writes.
  net::Stream TakeStream() &&;
};

class Listener {
 public:
  // Listens and starts accepting; `on_accept` gets each accepted connection
  // (and owns it), on the accept thread.
  static base::Result<std::unique_ptr<Listener>> Start(std::function<void(Accepted)> on_accept);
  // Stops accepting and joins the accept thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }

 private:
  Listener() = default;
  void Loop();

  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::function<void(Accepted)> on_accept_;
  std::thread thread_;
};

// A loopback port held without listening: a connection there is refused,
// and while this lives the system gives the port to no other socket. (A
// port taken and released at once may go to the server of a test running
// beside, which would then get the requests meant to fail.)
class ClosedPort {
 public:
  // Holds no port until a taken one is moved in.
  ClosedPort() = default;
  static base::Result<ClosedPort> Take();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

 private:
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
  int port_ = 0;
};

}  // namespace nettest
