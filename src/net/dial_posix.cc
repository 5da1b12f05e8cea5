#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>

#include "net/connect.h"
#include "net/dial.h"

namespace net {

base::Result<boost::asio::local::stream_protocol::socket> ConnectUnix(
    const std::shared_ptr<boost::asio::io_context>& ioc, const base::ContextPtr& ctx,
    const std::string& path, Clock::time_point deadline) {
  using Local = boost::asio::local::stream_protocol;
  const std::string op = "dial unix " + path;
  sockaddr_un sa{};
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return base::Failf("dial unix {}: invalid socket path", path);
  }
  if (ctx->Done()) return base::Fail(ContextError(op, ctx));
  if (Clock::now() >= deadline) return base::Fail(TimeoutError(op));
  Local::socket socket(*ioc);
  boost::system::error_code ec;
  socket.open(Local(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return base::Fail(IOError(op + ": socket", ec));
  // A local connect ends at once: connected, refused, missing, or EAGAIN
  // when the server's backlog is full (busy). Asio would take EAGAIN for a
  // connect in progress and wait for one that never comes, so the call is
  // made here.
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    return base::Fail(base::Error(op + ": connect: " + ErrnoText(err)).WithErrno(err));
  }
  return socket;
}

}  // namespace net
