/*
 * Turns a host and port, or a socket path, into a connected Stream, bounded by a deadline and by a
 * context that can cancel. Resolve yields the endpoints, ConnectOne tries one with async_connect,
 * and ConnectTCP walks the endpoints in order, keeping the first connect error. Every wait goes
 * through RunUntil, which runs an io_context's handlers on the calling thread; after an early end
 * the caller closes and drains so pending handlers finish first. The remaining functions build the
 * "<op>: <text>" errors callers classify, and ParseTarget splits client addresses.
 */
#include "net/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/connect.h"
#include "net/tls.h"

namespace net {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The resolver's codes meaning the name has no address; Resolve reports each of them as "no such
// host".
bool IsNoSuchHost(const ErrorCode& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
         ec == asio::error::no_data;
}

// Looks `host` up. A literal address needs no lookup. A name is looked up
// by Asio's resolver on an io_context of its own: the system's lookup
// cannot be interrupted, and an io_context waits for its lookups when it is
// destroyed, so a lookup given up at the deadline or on cancellation is
// left to finish on a thread that then frees it, and this call returns on
// time.
base::Result<std::vector<Tcp::endpoint>> Resolve(const base::ContextPtr& ctx,
                                                 const std::string& host, const std::string& port,
                                                 Clock::time_point deadline) {
  const std::string op = "dial tcp: lookup " + host;
  ErrorCode ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    // A literal address still needs a numeric port: "8080" gives 8080, while "80x" (parsing stops
    // early), "70000" (over 65535) and "-1" (no digits for an unsigned) give "unknown port".
    unsigned long number = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (perr != std::errc() || end != port.data() + port.size() || number > 65535) {
      return base::Failf("dial tcp: lookup tcp/{}: unknown port", port);
    }
    return std::vector<Tcp::endpoint>{Tcp::endpoint(literal, static_cast<uint16_t>(number))};
  }
  // An empty host also fails make_address, so it is rejected here rather than handed to the
  // resolver.
  if (host.empty()) return base::Fail(base::Error(op + ": no such host"));

  struct Lookup {
    std::shared_ptr<asio::io_context> Ioc = std::make_shared<asio::io_context>(1);
    Tcp::resolver Resolver{*Ioc};
    bool Done = false;
    ErrorCode Ec;
    std::vector<Tcp::endpoint> Endpoints;
  };
  // The Lookup lives on the heap so it can outlive this call: the handler's raw pointer stays
  // valid because the unique_ptr owns it either until a normal return, after the handler has run,
  // or inside the draining thread.
  auto lookup = std::make_unique<Lookup>();
  Lookup* l = lookup.get();
  l->Resolver.async_resolve(host, port, [l](const ErrorCode& e, Tcp::resolver::results_type r) {
    l->Ec = e;
    for (const auto& entry : r) l->Endpoints.push_back(entry.endpoint());
    l->Done = true;
  });
  RunEnd end = RunUntil(l->Ioc, l->Done, deadline, ctx);
  // On timeout or cancellation the lookup is cancelled and handed to a detached thread that runs
  // its io_context until the pending handler finishes, then destroys it; this call returns at once
  // instead of waiting for the system lookup.
  if (end != RunEnd::kDone) {
    l->Resolver.cancel();
    std::thread([abandoned = std::move(lookup)] {
      abandoned->Ioc->restart();
      abandoned->Ioc->run();
    }).detach();
    if (end == RunEnd::kCanceled) return base::Fail(ContextError(op, ctx));
    return base::Fail(TimeoutError(op));
  }
  if (l->Ec) {
    if (IsNoSuchHost(l->Ec)) return base::Fail(base::Error(op + ": no such host"));
    return base::Fail(IOError(op, l->Ec));
  }
  return std::move(l->Endpoints);
}

std::string EndpointText(const Tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// How one connect attempt ended.
struct Connected {
  RunEnd End = RunEnd::kDone;  // kDone: it finished, with Ec telling how
  ErrorCode Ec;
};

// Connects `socket` to `ep` before `deadline` while ctx lives.
template <class Socket, class Endpoint>
Connected ConnectOne(const std::shared_ptr<asio::io_context>& ioc, const base::ContextPtr& ctx,
                     Socket& socket, const Endpoint& ep, Clock::time_point deadline) {
  Connected out;
  bool done = false;
  // The handler writes to locals of this frame by reference, so it must have run before this
  // function returns.
  socket.async_connect(ep, [&](const ErrorCode& e) {
    out.Ec = e;
    done = true;
  });
  out.End = RunUntil(ioc, done, deadline, ctx);
  // Closing the socket makes the pending connect complete as aborted; run_one then processes it,
  // and the loop also stops if ioc runs out of work.
  if (out.End != RunEnd::kDone) {
    // The pending connect completes (aborted) before `socket` and `done` go.
    ErrorCode ignored;
    socket.close(ignored);
    ioc->restart();
    while (!done && ioc->run_one() > 0) {
    }
  }
  return out;
}

base::Error ConnectError(const std::string& op, const ErrorCode& ec) {
  return IOError(op + ": connect", ec);
}

}  // namespace

Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  // A limit of zero or below gives now plus 365 days.
  if (limit.count() <= 0) return Clock::now() + std::chrono::hours(24 * 365);
  return Clock::now() + limit;
}

base::Error TimeoutError(std::string_view op) {
  return base::Error(std::string(op) + ": i/o timeout").WithCode("timeout").Tagged(kTimeout);
}

base::Error ContextError(std::string_view op, const base::ContextPtr& ctx) {
  auto err = ctx->Err();
  // A context that is done but reports no error gets the generic text; otherwise its error is
  // wrapped under `op`.
  if (!err) return base::Error(std::string(op) + ": operation was canceled");
  return base::Error::Wrap(op, *err);
}

std::string ErrnoText(int err) {
  switch (err) {
    case EHOSTUNREACH:
      return "no route to host (host unreachable)";
    case ENETUNREACH:
      return "network is unreachable";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case ETIMEDOUT:
      return "i/o timeout";
    case EPIPE:
      return "broken pipe";
    case ECONNABORTED:
      return "software caused connection abort";
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    default:
      break;
  }
  // Codes not listed use the system's message in lower case.
  return base::AsciiLower(std::generic_category().message(err));
}

RunEnd RunUntil(const std::shared_ptr<boost::asio::io_context>& ioc, const bool& done,
                Clock::time_point deadline, const base::ContextPtr& ctx) {
  // The guard stops ioc when ctx ends, so a blocked run_one_until returns early and the next pass
  // sees ctx->Done(). The context is checked before the deadline, so cancellation wins when both
  // hold.
  base::OnDoneGuard wake(ctx, [ioc] { ioc->stop(); });
  while (!done) {
    if (ctx->Done()) return RunEnd::kCanceled;
    if (Clock::now() >= deadline) return RunEnd::kTimeout;
    // A stopped io_context runs nothing until restarted.
    if (ioc->stopped()) ioc->restart();
    if (ioc->run_one_until(deadline) == 0 && !done && ioc->stopped() && !ctx->Done() &&
        Clock::now() < deadline) {
      // Out of work with nothing done: nothing will ever set `done`.
      return RunEnd::kTimeout;
    }
  }
  return RunEnd::kDone;
}

base::Error IOError(std::string_view op, const boost::system::error_code& ec) {
  namespace aerr = boost::asio::error;
  std::string text;
  int err = 0;
  // The portable condition: an errno value on every platform (Windows'
  // socket errors included).
  boost::system::error_condition cond = ec.default_error_condition();
  // ECONNREFUSED from any platform maps here to "connection refused" with that errno set.
  if (cond.category() == boost::system::generic_category()) err = cond.value();
  // End of stream and truncation read as "EOF" and carry no errno.
  if (ec == aerr::eof || IsTruncation(ec)) {
    text = "EOF";
    err = 0;
  } else if (err != 0) {
    text = ErrnoText(err);
  } else {
    text = base::AsciiLower(ec.message());
  }
  base::Error e(fmt::format("{}: {}", op, text));
  if (err != 0) e.WithErrno(err);
  // Only Asio's timed_out is tagged; a deadline passing is reported separately through
  // TimeoutError.
  if (ec == aerr::timed_out) e.Tagged(kTimeout).WithCode("timeout");
  return e;
}

base::Result<Target> ParseTarget(std::string_view url, std::string_view plain,
                                 std::string_view secure) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Failf("parse {}: {}", base::Quote(url), parsed.error().message());
  const auto& u = *parsed;
  Target t;
  std::string scheme = base::AsciiLower(u.scheme());
  if (scheme == secure) {
    t.TLS = true;
  } else if (scheme != plain) {
    return base::Failf("unsupported protocol scheme {}", base::Quote(scheme));
  }
  t.Host = u.host_address();
  if (t.Host.empty()) return base::Failf("parse {}: no host in the address", base::Quote(url));
  t.Port =
      u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(t.TLS ? "443" : "80");
  t.HostHeader = std::string(u.encoded_host_and_port());
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  t.Target = path;
  if (u.has_query()) t.Target += "?" + std::string(u.encoded_query());
  return t;
}

base::Result<boost::asio::ip::tcp::socket> ConnectTCP(
    const std::shared_ptr<boost::asio::io_context>& ioc, const base::ContextPtr& ctx,
    const std::string& host, const std::string& port, Clock::time_point deadline) {
  auto endpoints = Resolve(ctx, host, port, deadline);
  if (!endpoints) return base::Fail(endpoints.error());
  std::optional<base::Error> first;
  // Each endpoint gets a fresh socket. When endpoint A is refused and B runs into the deadline,
  // the call returns A's refusal rather than a timeout, since the first connect error is
  // preferred.
  for (const Tcp::endpoint& ep : *endpoints) {
    std::string op = "dial tcp " + EndpointText(ep);
    if (ctx->Done()) return base::Fail(ContextError(op, ctx));
    if (Clock::now() >= deadline) return base::Fail(first ? *first : TimeoutError(op));
    Tcp::socket socket(*ioc);
    Connected c = ConnectOne(ioc, ctx, socket, ep, deadline);
    if (c.End == RunEnd::kCanceled) return base::Fail(ContextError(op, ctx));
    if (c.End == RunEnd::kTimeout) return base::Fail(first ? *first : TimeoutError(op));
    if (!c.Ec) {
      ErrorCode ignored;
      socket.set_option(Tcp::no_delay(true), ignored);
      return socket;
    }
    if (!first) first = ConnectError(op, c.Ec);
  }
  // Reached only when the lookup produced no endpoints and so no connect was tried.
  if (!first) first = base::Error("dial tcp " + host + ":" + port + ": no address");
  return base::Fail(*first);
}

base::Result<Stream> DialTCP(const base::ContextPtr& ctx, const std::string& host,
                             const std::string& port, Clock::time_point deadline) {
  // The io_context is shared with the Stream, which keeps running the socket on it.
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  auto socket = ConnectTCP(ioc, ctx, host, port, deadline);
  if (!socket) return base::Fail(socket.error());
  return MakeStream(ioc, std::move(*socket));
}

// The connect itself is the platform's (ConnectUnix).
base::Result<Stream> DialUnix(const base::ContextPtr& ctx, const std::string& path,
                              Clock::time_point deadline) {
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  auto socket = ConnectUnix(ioc, ctx, path, deadline);
  if (!socket) return base::Fail(socket.error());
  return MakeStream(ioc, std::move(*socket));
}

}  // namespace net
