// A TCP listener on 127.0.0.1 with a random port and an accept thread, used
// by the test servers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"

namespace nettest {

class Listener {
 public:
  // Listens and starts accepting; `on_accept` gets each accepted socket
  // descriptor (and owns it), on the accept thread.
  static base::Result<std::unique_ptr<Listener>> Start(std::function<void(int fd)> on_accept);
  // Stops accepting and joins the accept thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }

 private:
  Listener() = default;
  void Loop();

  int fd_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::function<void(int)> on_accept_;
  std::thread thread_;
};

// A loopback port held without listening: a connection there is refused,
// and while this lives the system gives the port to no other socket. (A
// port taken and released at once may go to the server of a test running
// beside, which would then get the requests meant to fail.)
class ClosedPort {
 public:
  static base::Result<ClosedPort> Take();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

 private:
  base::Fd fd_;
  int port_ = 0;
};

}  // namespace nettest
