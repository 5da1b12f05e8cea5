// An in-process HTTP/1.1 server for tests: listens on 127.0.0.1 (random
// port), plain or TLS, one thread per connection, keep-alive honoured.
// Every request goes to a handler the test sets; all requests are recorded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/httpserve.h"

namespace nettest {

class TestCA;

class HttpServer {
 public:
  using Handler = std::function<net::ServerResponse(const net::ServerRequest&)>;

  // Starts listening; with `ca` the server speaks TLS with ca's server
  // certificate. The default handler answers 404.
  static base::Result<std::unique_ptr<HttpServer>> Start(const TestCA* ca = nullptr);
  // Stops: cancels ctx(), closes every connection and joins every thread.
  virtual ~HttpServer() = default;

  virtual int Port() const = 0;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  virtual std::string URL() const = 0;
  // Replaces the handler; called on connection threads, possibly several at
  // once. A handler that simulates a hanging server should wait with
  // ctx()->Sleep(d) so that stopping the server ends the wait.
  virtual void SetHandler(Handler h) = 0;
  // Ends when the server stops.
  virtual base::ContextPtr Ctx() const = 0;
  // Every request received so far, in arrival order.
  virtual std::vector<net::ServerRequest> Requests() const = 0;
  // How many TCP connections were accepted so far.
  virtual int ConnectionCount() const = 0;
};

}  // namespace nettest
