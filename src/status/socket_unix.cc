#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "base/mutex.h"
#include "net/unixserver.h"
#include "status/socket.h"

namespace status {

namespace {

using SteadyClock = std::chrono::steady_clock;

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Failf("socket path {} is empty or too long", base::Quote(path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int MillisUntil(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

enum class SendResult { kDone, kPending, kFailed };

// Sends what the socket takes now, without blocking; `off` advances.
SendResult SendSome(int fd, std::string_view data, size_t& off) {
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return SendResult::kPending;
    } else {
      return SendResult::kFailed;
    }
  }
  return SendResult::kDone;
}

// Hands one snapshot to a client and ends the stream. Gives up when the
// client has not taken it all within `limit`, or when `ctx` ends.
void SendSnapshot(const base::ContextPtr& ctx, base::Fd conn, const std::string& data,
                  std::chrono::milliseconds limit) {
  const int fd = conn.get();
  // A stopping agent does not wait for a client that does not read.
  base::OnDoneGuard stop(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); });
  const auto deadline = SteadyClock::now() + limit;
  size_t off = 0;
  for (;;) {
    switch (SendSome(fd, data, off)) {
      case SendResult::kDone:
        ::shutdown(fd, SHUT_WR);
        return;
      case SendResult::kFailed:
        return;
      case SendResult::kPending:
        break;
    }
    if (ctx->Done()) return;
    int timeout = MillisUntil(deadline);
    if (timeout == 0) return;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
  }
}

}  // namespace

std::string SocketPath() { return base::JoinPath(base::RuntimeDir(), kSocketName); }

base::Status Serve(const base::ContextPtr& ctx, const SnapshotFunc& produce,
                   const ServeOptions& opts) {
  auto fail = [](base::Error e) { return base::Fail(base::Error::Wrap("status socket", e)); };
  auto server = net::UnixServer::Listen({.Path = opts.Path.empty() ? SocketPath() : opts.Path,
                                         .Mode = 0666,
                                         .MaxConnections = opts.MaxClients,
                                         .Backlog = opts.Backlog,
                                         .Listening = opts.Listening});
  if (!server) return fail(server.error());
  // Snapshots are made one at a time, whatever the number of clients.
  base::Mutex produce_mu;
  auto st = (*server)->Serve(ctx, [&](const base::ContextPtr& conn_ctx, base::Fd conn) {
    std::optional<std::string> data;
    {
      base::MutexLock lock(produce_mu);
      auto encoded = Encode(produce());
      if (encoded) data = std::move(*encoded);
    }
    if (!data) return;
    if (::fcntl(conn.get(), F_SETFL, ::fcntl(conn.get(), F_GETFL) | O_NONBLOCK) != 0) return;
    SendSnapshot(conn_ctx, std::move(conn), *data, opts.WriteLimit);
  });
  if (!st) return fail(st.error());
  return base::Ok();
}

base::Result<Snapshot> Read(std::chrono::milliseconds limit, const std::string& path_arg) {
  const std::string path = path_arg.empty() ? SocketPath() : path_arg;
  const auto deadline = SteadyClock::now() + limit;
  auto timeout = [] {
    return base::Fail(
        base::Error("the agent's status did not answer in time").Tagged(kStatusTimeout));
  };
  auto connect_err = [&path](int err) {
    return base::Fail(
        base::Error::FromErrno("cannot connect to the agent's status socket " + path, err));
  };

  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return base::Fail(base::Error::FromErrno("socket", errno));
  // A full backlog gives EAGAIN at once: no waiting for a free place.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS) return connect_err(errno);
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n == 0) return timeout();
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0) err = errno;
    if (err != 0) return connect_err(err);
  }

  // The answer is awaited before anything is read. The agent writes a
  // snapshot and ends the stream at once, so a wake-up mostly finds both:
  // one read then takes it all, with no read that finds nothing and none for
  // the end. Otherwise what came is read and the wait goes on.
#ifdef POLLRDHUP
  constexpr short kEvents = POLLIN | POLLRDHUP;
  constexpr short kEnded = POLLRDHUP | POLLHUP;
#else
  constexpr short kEvents = POLLIN;
  constexpr short kEnded = POLLHUP;
#endif
  std::string data;
  char buf[16384];
  for (;;) {
    int left = MillisUntil(deadline);
    if (left == 0) return timeout();
    pollfd p{fd.get(), kEvents, 0};
    int r = ::poll(&p, 1, left);
    if (r == 0) return timeout();
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("cannot read the agent's status", errno));
    }
    const bool ended = (p.revents & kEnded) != 0;
    // Everything there is now; once the stream has ended, a read that does
    // not fill the buffer took the rest.
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (data.size() + static_cast<size_t>(n) > kMaxSnapshotBytes) {
          return base::Failf("the agent's status is larger than {} MiB", kMaxSnapshotBytes >> 20);
        }
        data.append(buf, static_cast<size_t>(n));
        if (ended && static_cast<size_t>(n) < sizeof buf) return Decode(data);
        continue;
      }
      if (n == 0) return Decode(data);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return base::Fail(base::Error::FromErrno("cannot read the agent's status", errno));
    }
  }
}

}  // namespace status
