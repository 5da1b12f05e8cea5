// An in-process WebSocket server for tests: listens on 127.0.0.1 (random
// port), plain or TLS, each accepted connection served by a thread of its
// own. The test sees every upgrade request, may refuse it, and talks on the
// accepted connections.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/websocket.h"

namespace nettest {

class TestCA;

struct UpgradeRequest {
  std::string Target;  // path and query as sent
  net::Headers Headers;
  std::string Header(std::string_view name) const;
};

// What to do with an upgrade request: status 0 accepts; any other status
// (401, 426...) refuses with that status, these headers and body.
struct UpgradeDecision {
  int Status = 0;
  net::Headers Headers;
  std::string Body;
};

// One accepted server-side connection. Methods are thread-safe.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Sends a text message; false when the connection is gone.
  virtual bool Send(const std::string& text) = 0;
  // Sends a binary message; false when the connection is gone.
  virtual bool SendBinary(const std::string& data) = 0;
  // Sends the first part of a text message whose rest never comes: a read
  // of it on the client stays pending once it has this part.
  virtual bool SendFirstPart(const std::string& text) = 0;
  // Bytes the client sent that wait unread in this side's socket (while
  // stalled, they show that a client write has started).
  virtual size_t Unread() const = 0;
  // The next message the client sent, or nullopt when none came within
  // `timeout` or the connection ended.
  virtual std::optional<std::string> Receive(std::chrono::milliseconds timeout) = 0;
  // Sends a close frame (code 1000) and closes after the client answers.
  virtual void Close() = 0;
  // Drops the TCP connection at once, without a close frame.
  virtual void Drop() = 0;
  // While false, the connection stalls: it reads nothing, so pings go
  // unanswered and messages wait in the socket (like a peer that hangs).
  virtual void SetAnswerPings(bool answer) = 0;
  // Whether the connection has ended (client closed, dropped, error).
  virtual bool Closed() const = 0;
  // The upgrade request of this connection.
  virtual const UpgradeRequest& Request() const = 0;
};

class WsServer {
 public:
  // Starts listening; with `ca` the server speaks TLS with ca's server
  // certificate.
  static base::Result<std::unique_ptr<WsServer>> Start(const TestCA* ca = nullptr);
  // Stops accepting, drops every connection and joins every thread.
  virtual ~WsServer() = default;

  virtual int Port() const = 0;
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>".
  virtual std::string URL() const = 0;

  // Decides on each upgrade request (called on a server thread). Default:
  // accept all.
  virtual void SetDecider(std::function<UpgradeDecision(const UpgradeRequest&)> decide) = 0;
  // Shorthand: refuse every later upgrade with `status` (0: accept again).
  virtual void RefuseWith(int status) = 0;
  // Whether connections accepted from now on start stalled (see
  // WsConn::SetAnswerPings).
  virtual void SetAnswerPings(bool answer) = 0;

  // The next accepted connection not yet taken, waiting up to `timeout`.
  virtual std::shared_ptr<WsConn> Accept(std::chrono::milliseconds timeout) = 0;
  // Every upgrade request seen so far, refused ones included.
  virtual std::vector<UpgradeRequest> Requests() const = 0;
  // How many upgrades were accepted so far.
  virtual int ConnectionCount() const = 0;
};

}  // namespace nettest
