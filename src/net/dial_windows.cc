/*
 * Opens a Unix-domain stream socket with a blocking Asio connect for the HTTP client. An empty
 * path, a path of 108 bytes or more, an ended context or a passed deadline fails first, and every
 * error is prefixed "dial unix <path>".
 */
#include <boost/asio/local/stream_protocol.hpp>

#include "net/connect.h"
#include "net/dial.h"

namespace net {

base::Result<boost::asio::local::stream_protocol::socket> ConnectUnix(
    const std::shared_ptr<boost::asio::io_context>& ioc, const base::ContextPtr& ctx,
    const std::string& path, Clock::time_point deadline) {
  using Local = boost::asio::local::stream_protocol;
  const std::string op = "dial unix " + path;
  if (path.empty() || path.size() >= 108) return base::Failf("{}: invalid socket path", op);
  if (ctx->Done()) return base::Fail(ContextError(op, ctx));
  if (Clock::now() >= deadline) return base::Fail(TimeoutError(op));
  // A local connect ends at once (connected, refused or missing).
  Local::socket socket(*ioc);
  boost::system::error_code ec;
  socket.connect(Local::endpoint(path), ec);
  if (ec) return base::Fail(IOError(op + ": connect", ec));
  return socket;
}

}  // namespace net
