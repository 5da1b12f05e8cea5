// WebSocket client connections (ws:// and wss://).
//
// Dial opens one connection; the connection object offers blocking calls
// over an I/O thread of its own, so callers never see the asynchronous
// machinery. TLS certificates are always verified against the system trust
// store (the default paths, which honour SSL_CERT_FILE), host name included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace net {

struct Header {
  std::string Name;
  std::string Value;
};
using Headers = std::vector<Header>;

struct WebSocketOptions {
  net::Headers Headers;                               // sent with the upgrade request
  std::chrono::milliseconds HandshakeTimeout{10000};  // whole dial: resolve, connect, TLS, upgrade
                                                      // (zero: no limit but the context)
  size_t ReadLimit = 32u << 20;                       // largest message Read accepts
};

// One connection. Read, WriteText, Ping and Close may be called from
// different threads at the same time; Read itself from one thread at a time.
class WebSocket {
 public:
  // Dials ws:// or wss:// (no subprotocol, no compression, TCP_NODELAY).
  // A refused upgrade returns an error whose text contains "bad handshake"
  // and "status code <N>" and which RefusedStatus() finds. Other failures
  // carry "no such host", "connection refused", "unreachable" or
  // "i/o timeout" when that is what happened. Stops early when ctx ends.
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::ContextPtr& ctx,
                                                       const std::string& url,
                                                       const WebSocketOptions& opts);

  WebSocket() = default;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Closes the connection (as Close) and waits for its I/O thread.
  virtual ~WebSocket() = default;

  // Blocks until one whole text message arrives and returns it; binary
  // messages are dropped unread.
  // Any error (peer closed, a message over read_limit, Close called) ends
  // the connection: every later Read fails too. After Close the error says
  // "use of closed network connection".
  virtual base::Result<std::string> Read() = 0;
  // The same for one message handed over in the pieces it arrives in, so a
  // large message need never be whole in memory: `each` gets every piece in
  // order, `last` true on the final one (an empty message is one empty last
  // piece). An error from `each` ends the read with that error, and the
  // connection with it. The same rules as Read otherwise.
  using PieceFn = std::function<base::Status(std::string_view piece, bool last)>;
  virtual base::Status ReadPieces(const PieceFn& each) = 0;
  // Sends one text message; fails with "i/o timeout" when it is not written
  // within `timeout`. A message still waiting behind other writes is simply
  // dropped; one that had started going out closes the connection, since a
  // half-written frame cannot be taken back. Thread-safe; messages are never
  // interleaved.
  virtual base::Status WriteText(std::string_view text, std::chrono::milliseconds timeout) = 0;
  // Sends a ping and waits for the pong; fails with "no pong within <d>"
  // when neither the pong nor anything else arrives for a whole `timeout`
  // (the connection stays open). Pongs are seen by the connection's own
  // reader, in order behind whatever the peer sent before them; the reader
  // pauses while more than read_limit bytes or 1024 received messages wait
  // for Read. Time spent paused does not count, and any frame that arrives
  // shows the peer alive: the ping then allows the whole `timeout` again, so
  // a slow Read never looks like a silent peer. Thread-safe.
  virtual base::Status Ping(std::chrono::milliseconds timeout) = 0;
  // Drops the connection at once (no closing handshake), unblocking a
  // pending Read, WriteText or Ping. Idempotent; thread-safe.
  virtual void Close() = 0;
};

// The HTTP status of a refused upgrade found in err's chain, else 0.
int RefusedStatus(const base::Error& err);

}  // namespace net
