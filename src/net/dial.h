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

// A connected byte stream (a TCP or local socket), owned: closed when it
// goes. Every call waits at most until its deadline. One thread at a time
// reads and writes; Shutdown may be called from any thread at any time.
class Stream {
 public:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Reads what has arrived, at most `max` bytes, into `out` (appended),
  // waiting until at least one byte is there. Returns the number read; 0
  // when the peer has closed its side (or after Shutdown). Errors: "<op>:
  // i/o timeout" (tagged kTimeout) at the deadline, "<op>: <cause>" when
  // the connection breaks.
  base::Result<size_t> ReadSome(std::string& out, size_t max, Clock::time_point deadline,
                                std::string_view op = "read");
  // Writes all of `data`. Errors as ReadSome's.
  base::Status WriteAll(std::string_view data, Clock::time_point deadline,
                        std::string_view op = "write");
  // Whether nothing waits to be read and the peer has not closed: a kept
  // connection that can take the next request. Does not wait.
  bool Quiet();
  // Tells the peer that nothing more will be written (it reads an end).
  void CloseWrite();
  // Ends the connection both ways: a read in progress on another thread
  // returns at once, later reads see an end and writes fail. Safe from any
  // thread, also while another thread reads or writes.
  void Shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// Looks `host` up and connects to the first address that answers, before
// `deadline` and while ctx lives, with TCP_NODELAY set. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused" or "dial tcp: lookup
// foo.example: no such host", and carry the errno of a refused or failed
// connect.
base::Result<Stream> DialTCP(const base::ContextPtr& ctx, const std::string& host,
                             const std::string& port, Clock::time_point deadline);
// The same for a local (Unix) stream socket at `path`: "dial unix PATH:
// connect: no such file or directory" and the like.
base::Result<Stream> DialUnix(const base::ContextPtr& ctx, const std::string& path,
                              Clock::time_point deadline);

// Now plus `limit`; a limit of zero or less means none (a distant time).
Clock::time_point DeadlineAfter(std::chrono::milliseconds limit);

// "<op>: i/o timeout", tagged kTimeout, code "timeout".
base::Error TimeoutError(std::string_view op);
// The error of an operation stopped because ctx ended: "<op>: <ctx error>".
base::Error ContextError(std::string_view op, const base::ContextPtr& ctx);
// The system's text for error number `err` (errno values, as in
// std::errc) in lower case ("connection refused"), "unreachable" spelled
// out for a host without route.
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
// the words callers classify ("connection reset by peer", "EOF"), with the
// matching errno (std::errc value) when there is one.
base::Error IOError(std::string_view op, const boost::system::error_code& ec);

}  // namespace net
