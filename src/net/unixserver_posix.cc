#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include "base/files.h"
#include "base/scope.h"
#include "base/text.h"
#include "net/unixserver.h"

namespace net {
namespace {

// How long accepting pauses when the process is out of descriptors or
// memory, instead of spinning on the same failure.
constexpr int kAcceptBackoffMillis = 100;

base::Status Prepare(const std::string& path) {
  if (auto st = base::MakeDirs(base::DirName(path), 0755); !st) return st;
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) == 0) {
    if (!S_ISSOCK(sb.st_mode)) return base::Failf("{} exists and is not a socket", path);
    // A socket left by a run that ended without cleaning up.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::FromErrno("cannot remove the old socket " + path, errno));
    }
  } else if (errno != ENOENT) {
    return base::Fail(base::Error::FromErrno("cannot inspect " + path, errno));
  }
  return base::Ok();
}

void Signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t n;
  (void)!::read(fd, &n, sizeof n);
}

// The identity of the file `sb` describes, as UnixServer keeps it.
template <class Bound>
Bound BoundOf(const struct stat& sb) {
  return Bound{static_cast<uint64_t>(sb.st_dev), static_cast<uint64_t>(sb.st_ino),
               static_cast<int64_t>(sb.st_ctim.tv_sec), static_cast<int64_t>(sb.st_ctim.tv_nsec)};
}

struct Worker {
  std::jthread Thread;
  std::shared_ptr<std::atomic<bool>> Done;
};

}  // namespace

UnixServer::UnixServer(UnixServerOptions opts, base::Fd listener, const Bound& bound)
    : opts_(std::move(opts)), listener_(std::move(listener)), bound_(bound) {}

UnixServer::~UnixServer() { Close(); }

base::Result<std::unique_ptr<UnixServer>> UnixServer::Listen(const UnixServerOptions& opts) {
  const std::string& path = opts.Path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Failf("socket path {} is empty or too long", base::Quote(path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (auto st = Prepare(path); !st) return base::Fail(st.error());

  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return base::Fail(base::Error::FromErrno("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Error::FromErrno("bind " + path, errno));
  }
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) != 0) {
    return base::Fail(base::Error::FromErrno("cannot inspect " + path, errno));
  }
  // From here on the file is ours: remove it on every failure.
  base::ScopeExit remove([&] { ::unlink(path.c_str()); });
  if (::chmod(path.c_str(), opts.Mode.Bits) != 0) {
    return base::Fail(base::Error::FromErrno("chmod " + path, errno));
  }
  // The change time after chmod tells our file from a later one that got
  // the same inode number.
  if (::lstat(path.c_str(), &bound) != 0) {
    return base::Fail(base::Error::FromErrno("cannot inspect " + path, errno));
  }
  if (::listen(fd.get(), opts.Backlog) != 0) {
    return base::Fail(base::Error::FromErrno("listen " + path, errno));
  }
  remove.Dismiss();
  if (opts.Listening) opts.Listening();
  return std::unique_ptr<UnixServer>(new UnixServer(opts, std::move(fd), BoundOf<Bound>(bound)));
}

void UnixServer::Close() {
  if (!listener_.ok()) return;
  listener_.Reset();
  struct stat now {};
  if (::lstat(opts_.Path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
      BoundOf<Bound>(now) == bound_) {
    ::unlink(opts_.Path.c_str());
  }
}

base::Status UnixServer::Serve(const base::ContextPtr& ctx, const ConnHandler& handle) {
  if (!listener_.ok()) return base::Failf("{}: the server is closed", opts_.Path);
  // Readable when the context ends or a handler finishes.
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.ok()) return base::Fail(base::Error::FromErrno("eventfd", errno));
  const int wake_fd = wake.get();
  base::OnDoneGuard guard(ctx, [wake_fd] { Signal(wake_fd); });

  auto conn_ctx = ctx->Child();
  std::list<Worker> workers;
  // Every way out: no more clients, the socket file gone if ours, the
  // handlers told to stop and joined.
  base::ScopeExit stop([&] {
    Close();
    conn_ctx->Cancel();
    workers.clear();  // joins
  });

  const int max = opts_.MaxConnections > 0 ? opts_.MaxConnections : 1;
  while (!ctx->Done()) {
    for (auto it = workers.begin(); it != workers.end();) {
      it = it->Done->load() ? workers.erase(it) : std::next(it);
    }
    const bool room = static_cast<int>(workers.size()) < max;
    // With every slot busy the listener is left alone: clients queue.
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {room ? listener_.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno("poll", errno));
    }
    if ((fds[0].revents & POLLIN) != 0) {
      Drain(wake_fd);
      continue;
    }
    if (!room || fds[1].revents == 0) continue;
    base::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.ok()) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: wait for a handler to finish or a
      // moment to pass, rather than spin.
      pollfd w{wake_fd, POLLIN, 0};
      (void)::poll(&w, 1, kAcceptBackoffMillis);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(
        Worker{std::jthread([&handle, conn_ctx, done, wake_fd, c = std::move(conn)]() mutable {
                 handle(conn_ctx, std::move(c));
                 done->store(true);
                 Signal(wake_fd);
               }),
               done});
  }
  return base::Ok();
}

base::Result<long> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Fail(base::Error::FromErrno("getrlimit", errno));
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return base::Fail(base::Error::FromErrno("setrlimit", errno));
    }
    lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1L : static_cast<long>(lim.rlim_cur);
}

}  // namespace net
