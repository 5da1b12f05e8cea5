/*
 * Adapts net::WebSocket to hub::Conn. NetDialer returns a Dialer lambda that copies DialOptions
 * into net::WebSocketOptions and dials. On success it wraps the socket in a NetConn that forwards
 * each call unchanged. Timeouts arrive as nanoseconds and reach the socket as milliseconds.
 */
#include "hub/dial_net.h"

#include "net/websocket.h"

namespace hub {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

class NetConn : public Conn {
 public:
  explicit NetConn(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
  base::Result<std::string> Read() override { return ws_->Read(); }
  base::Status ReadPieces(const PieceFn& each) override { return ws_->ReadPieces(each); }
  base::Status WriteText(std::string_view text, std::chrono::nanoseconds timeout) override {
    // duration_cast truncates toward zero, so a timeout of 1.9 ms reaches the socket as 1 ms, and
    // anything under 1 ms as 0.
    return ws_->WriteText(text, duration_cast<milliseconds>(timeout));
  }
  base::Status Ping(std::chrono::nanoseconds timeout) override {
    return ws_->Ping(duration_cast<milliseconds>(timeout));
  }
  void Close() override { ws_->Close(); }

 private:
  std::unique_ptr<net::WebSocket> ws_;
};

}  // namespace

Dialer NetDialer() {
  return [](const base::ContextPtr& ctx, const std::string& url,
            const DialOptions& opts) -> std::expected<std::shared_ptr<Conn>, DialError> {
    net::WebSocketOptions o;
    for (const auto& [name, value] : opts.Headers) o.Headers.push_back(net::Header{name, value});
    o.HandshakeTimeout = duration_cast<milliseconds>(opts.HandshakeTimeout);
    o.ReadLimit = opts.ReadLimit;
    auto ws = net::WebSocket::Dial(ctx, url, o);
    // The dial error is kept whole, and net::RefusedStatus derives the status stored beside it
    // from that same error.
    if (!ws) return std::unexpected(DialError{ws.error(), net::RefusedStatus(ws.error())});
    return std::make_shared<NetConn>(std::move(*ws));
  };
}

}  // namespace hub
