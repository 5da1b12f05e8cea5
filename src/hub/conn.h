// The hub client's view of a WebSocket connection and of the dialer that
// opens one. The assembly plugs in the real transport; tests plug in fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hub {

class Conn {
 public:
  virtual ~Conn() = default;
  // The next text message. Blocks; any error means the connection is over.
  // Only one task reads.
  virtual base::Result<std::string> Read() = 0;
  // The next message in the pieces it arrives in (`last` on the final one);
  // an error from `each` ends the read and the connection. By default the
  // whole message from Read as one piece.
  using PieceFn = std::function<base::Status(std::string_view piece, bool last)>;
  virtual base::Status ReadPieces(const PieceFn& each) {
    auto msg = Read();
    if (!msg) return base::Fail(msg.error());
    if (auto st = each(*msg, true); !st) {
      Close();
      return st;
    }
    return base::Ok();
  }
  // Writes one text message whole within `timeout`. Safe from several
  // threads at once; writes never interleave.
  virtual base::Status WriteText(std::string_view text, std::chrono::nanoseconds timeout) = 0;
  // Sends a ping and waits for its pong up to `timeout`.
  virtual base::Status Ping(std::chrono::nanoseconds timeout) = 0;
  // Closes at once, without a closing handshake; a pending Read returns an
  // error. Safe to call more than once and from any thread.
  virtual void Close() = 0;
};

struct DialOptions {
  std::vector<std::pair<std::string, std::string>> Headers;
  std::chrono::nanoseconds HandshakeTimeout{};
  size_t ReadLimit = 0;  // largest incoming message in bytes
};

// A failed dial: the error, and the HTTP status when the server answered
// the upgrade with a refusal (0 otherwise).
struct DialError {
  base::Error Err;
  int Status = 0;
};

using Dialer = std::function<std::expected<std::shared_ptr<Conn>, DialError>(
    const base::ContextPtr& ctx, const std::string& url, const DialOptions& opts)>;

}  // namespace hub
