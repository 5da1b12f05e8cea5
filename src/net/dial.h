// Connection set-up shared by the WebSocket and HTTP clients: address
// parsing, name lookup and connecting with a deadline, and the error texts
// that callers classify.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace net {

using Clock = std::chrono::steady_clock;

// Tags callers may test for.
inline const base::ErrorTag kTimeout{"i/o timeout"};
inline const base::ErrorTag kBadHandshake{"bad handshake"};

// The parts of an http(s) or ws(s) address a client needs.
struct Target {
  bool TLS = false;
  std::string Host;        // name or address, IPv6 without brackets
  std::string Port;        // explicit, or the scheme's default
  std::string HostHeader;  // host[:port] as written in the address
  std::string Target;      // path and query, "/" at least
};

// Parses `url`; `secure`/`plain` are the two schemes accepted ("https" and
// "http", or "wss" and "ws").
base::Result<Target> ParseTarget(std::string_view url, std::string_view plain,
                                 std::string_view secure);

// Looks `host` up and connects to the first address that answers, before
// `deadline` and while ctx lives. Returns a connected TCP socket descriptor
// with TCP_NODELAY set, owned by the caller. Errors read like "dial tcp
// 127.0.0.1:1: connect: connection refused" or "dial tcp: lookup
// foo.example: no such host".
base::Result<int> DialTCP(const base::ContextPtr& ctx, const std::string& host,
                          const std::string& port, Clock::time_point deadline);
// The same for a Unix stream socket at `path`.
base::Result<int> DialUnix(const base::ContextPtr& ctx, const std::string& path,
                           Clock::time_point deadline);

// Waits until descriptor `fd` is ready for the poll `events` or `deadline`
// passes: 0, ETIMEDOUT, or the errno of a failed poll.
int WaitFd(int fd, short events, Clock::time_point deadline);
// Writes all of `data` to non-blocking `fd` before `deadline`, waiting
// whenever it is full: 0, ETIMEDOUT, or the errno of the failed write.
int WriteAllFd(int fd, std::string_view data, Clock::time_point deadline);

// Now plus `limit`; a limit of zero or less means none (a distant time).
Clock::time_point DeadlineAfter(std::chrono::milliseconds limit);

// "<op>: i/o timeout", tagged kTimeout, code "timeout".
base::Error TimeoutError(std::string_view op);
// The error of an operation stopped because ctx ended: "<op>: <ctx error>".
base::Error ContextError(std::string_view op, const base::ContextPtr& ctx);
// strerror in lower case ("connection refused"), "unreachable" spelled out
// for a host without route.
std::string ErrnoText(int err);

// How a RunUntil ended.
enum class RunEnd { kDone, kTimeout, kCanceled };

// Runs ioc's handlers on this thread until `done` turns true (set by a
// handler), `deadline` passes or ctx ends. When it does not end with kDone,
// the caller closes its sockets and drains ioc (restart, run) so that the
// pending handlers finish before their objects go away.
RunEnd RunUntil(const std::shared_ptr<boost::asio::io_context>& ioc, const bool& done,
                Clock::time_point deadline, const base::ContextPtr& ctx);

// The error of a failed asynchronous operation: "<op>: <text>", the text in
// the words callers classify ("connection reset by peer", "EOF").
base::Error IOError(std::string_view op, const boost::system::error_code& ec);

}  // namespace net
