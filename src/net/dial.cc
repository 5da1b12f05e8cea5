#include "net/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/text.h"

namespace net {

namespace {

// One name lookup. getaddrinfo cannot be interrupted, so it runs on a thread
// of its own that the caller abandons at its deadline; the shared state
// keeps the answer alive until that thread is done with it.
struct Lookup {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Done = false;
  int Rc = 0;
  addrinfo* Res = nullptr;
  ~Lookup() {
    if (Res) freeaddrinfo(Res);
  }
};

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

bool IsNoSuchHost(int rc) {
  return rc == EAI_NONAME
#ifdef EAI_NODATA
         || rc == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
         || rc == EAI_ADDRFAMILY
#endif
      ;
}

base::Result<AddrList> Resolve(const base::ContextPtr& ctx, const std::string& host,
                               const std::string& port, Clock::time_point deadline) {
  const std::string op = "dial tcp: lookup " + host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;

  // Numeric addresses need no lookup thread.
  {
    addrinfo numeric = hints;
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &numeric, &res) == 0)
      return AddrList(res, &freeaddrinfo);
  }
  if (host.empty()) return base::Fail(base::Error(op + ": no such host"));

  hints.ai_flags = AI_ADDRCONFIG;
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port, hints] {
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::lock_guard lock(lookup->Mu);
    lookup->Rc = rc;
    lookup->Res = res;
    lookup->Done = true;
    lookup->Cv.notify_all();
  }).detach();

  base::OnDoneGuard wake(ctx, [lookup] {
    std::lock_guard lock(lookup->Mu);
    lookup->Cv.notify_all();
  });
  std::unique_lock lock(lookup->Mu);
  while (!lookup->Done) {
    if (ctx->Done()) return base::Fail(ContextError(op, ctx));
    if (lookup->Cv.wait_until(lock, deadline) == std::cv_status::timeout && !lookup->Done) {
      return base::Fail(TimeoutError(op));
    }
  }
  if (lookup->Rc != 0) {
    if (IsNoSuchHost(lookup->Rc)) return base::Fail(base::Error(op + ": no such host"));
    if (lookup->Rc == EAI_SYSTEM) return base::Fail(base::Error(op + ": " + ErrnoText(errno)));
    return base::Fail(base::Error(op + ": " + base::AsciiLower(gai_strerror(lookup->Rc))));
  }
  addrinfo* res = lookup->Res;
  lookup->Res = nullptr;
  return AddrList(res, &freeaddrinfo);
}

std::string AddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

// Connects socket `fd` (non-blocking) to `sa`, waiting until `deadline`, or
// until `wake` becomes readable (the context ended). Returns 0, an errno, or
// ETIMEDOUT / ECANCELED.
int ConnectWait(int fd, const sockaddr* sa, socklen_t len, Clock::time_point deadline, int wake) {
  if (::connect(fd, sa, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int n = ::poll(pfds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (pfds[1].revents) return ECANCELED;
    if (pfds[0].revents) {
      int err = 0;
      socklen_t elen = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
      return err;
    }
  }
}

// Connects to each address in turn; the first failure is the one reported.
base::Result<int> ConnectAny(const base::ContextPtr& ctx,
                             const std::vector<std::pair<const sockaddr*, socklen_t>>& addrs,
                             const std::string& network, const std::string& shown,
                             Clock::time_point deadline) {
  // Shared with the wake-up, which may still run on the cancelling thread
  // after this function returns.
  auto wake = std::make_shared<base::Fd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0) return base::Fail(base::Error::FromErrno("eventfd", errno));
  int wake_fd = wake->get();
  base::OnDoneGuard guard(ctx, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->get(), &one, sizeof one);
  });

  std::optional<base::Error> first;
  for (const auto& [sa, len] : addrs) {
    std::string op = "dial " + network + " " + (network == "unix" ? shown : AddrText(sa, len));
    if (ctx->Done()) return base::Fail(ContextError(op, ctx));
    if (Clock::now() >= deadline) return base::Fail(first ? *first : TimeoutError(op));
    base::Fd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      if (!first) first = base::Error(op + ": socket: " + ErrnoText(errno)).WithErrno(errno);
      continue;
    }
    int err = ConnectWait(fd.get(), sa, len, deadline, wake_fd);
    if (err == 0) {
      if (network == "tcp") {
        int one = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      int flags = fcntl(fd.get(), F_GETFL);
      fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      return fd.Release();
    }
    if (err == ECANCELED) return base::Fail(ContextError(op, ctx));
    if (err == ETIMEDOUT) return base::Fail(first ? *first : TimeoutError(op));
    if (!first) first = base::Error(op + ": connect: " + ErrnoText(err)).WithErrno(err);
  }
  if (!first) first = base::Error("dial " + network + " " + shown + ": no address");
  return base::Fail(*first);
}

}  // namespace

Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return Clock::now() + std::chrono::hours(24 * 365);
  return Clock::now() + limit;
}

base::Error TimeoutError(std::string_view op) {
  return base::Error(std::string(op) + ": i/o timeout").WithCode("timeout").Tagged(kTimeout);
}

base::Error ContextError(std::string_view op, const base::ContextPtr& ctx) {
  auto err = ctx->Err();
  if (!err) return base::Error(std::string(op) + ": operation was canceled");
  return base::Error::Wrap(op, *err);
}

int WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n > 0) return 0;
  }
}

int WriteAllFd(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int err = WaitFd(fd, POLLOUT, deadline); err != 0) return err;
      continue;
    }
    return n < 0 ? errno : EIO;  // a write of nothing: never from a working descriptor
  }
  return 0;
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
    default:
      break;
  }
  std::string s = base::AsciiLower(std::strerror(err));
  return s;
}

RunEnd RunUntil(const std::shared_ptr<boost::asio::io_context>& ioc, const bool& done,
                Clock::time_point deadline, const base::ContextPtr& ctx) {
  base::OnDoneGuard wake(ctx, [ioc] { ioc->stop(); });
  while (!done) {
    if (ctx->Done()) return RunEnd::kCanceled;
    if (Clock::now() >= deadline) return RunEnd::kTimeout;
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
  if (ec == aerr::eof || ec == boost::asio::ssl::error::stream_truncated) {
    text = "EOF";
  } else if (ec.category() == boost::system::system_category() ||
             ec.category() == boost::system::generic_category()) {
    text = ErrnoText(ec.value());
  } else {
    text = base::AsciiLower(ec.message());
  }
  base::Error e(fmt::format("{}: {}", op, text));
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

base::Result<int> DialTCP(const base::ContextPtr& ctx, const std::string& host,
                          const std::string& port, Clock::time_point deadline) {
  auto addrs = Resolve(ctx, host, port, deadline);
  if (!addrs) return base::Fail(addrs.error());
  std::vector<std::pair<const sockaddr*, socklen_t>> list;
  for (addrinfo* ai = addrs->get(); ai; ai = ai->ai_next)
    list.emplace_back(ai->ai_addr, ai->ai_addrlen);
  return ConnectAny(ctx, list, "tcp", host + ":" + port, deadline);
}

base::Result<int> DialUnix(const base::ContextPtr& ctx, const std::string& path,
                           Clock::time_point deadline) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return base::Failf("dial unix {}: invalid socket path", path);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  std::vector<std::pair<const sockaddr*, socklen_t>> list{
      {reinterpret_cast<const sockaddr*>(&sa), static_cast<socklen_t>(sizeof sa)}};
  return ConnectAny(ctx, list, "unix", path, deadline);
}

}  // namespace net
