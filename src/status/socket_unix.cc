#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "base/files.h"
#include "status/socket.h"

namespace status {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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

// Ends the stream after the whole snapshot.
void Finish(Fd& conn) {
  ::shutdown(conn.get(), SHUT_WR);
  conn.Reset();
}

// Finishes a write that the socket buffer could not take at once: waits for
// room until `deadline` or until `wake` (the server's stop) is readable.
void FinishWrite(Fd conn, std::string data, size_t off, SteadyClock::time_point deadline,
                 int wake) {
  for (;;) {
    pollfd fds[2] = {{conn.get(), POLLOUT, 0}, {wake, POLLIN, 0}};
    int timeout = MillisUntil(deadline);
    if (timeout == 0) return;
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    switch (SendSome(conn.get(), data, off)) {
      case SendResult::kDone:
        Finish(conn);
        return;
      case SendResult::kFailed:
        return;
      case SendResult::kPending:
        break;
    }
  }
}

struct Writer {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Joins the writers that have finished.
void Reap(std::list<Writer>& writers) {
  for (auto it = writers.begin(); it != writers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = writers.erase(it);
    } else {
      ++it;
    }
  }
}

// Prepares the socket's place: the folder, and no stale socket in the way.
base::Status Prepare(const std::string& path) {
  if (auto st = base::MakeDirs(base::DirName(path), 0755); !st) return st;
  struct stat sb;
  if (::lstat(path.c_str(), &sb) == 0) {
    if (!S_ISSOCK(sb.st_mode)) return base::Failf("{} exists and is not a socket", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::FromErrno("cannot remove the old socket " + path, errno));
    }
  } else if (errno != ENOENT) {
    return base::Fail(base::Error::FromErrno("cannot inspect " + path, errno));
  }
  return base::Ok();
}

base::Result<Fd> Listen(const std::string& path, int backlog) {
  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return base::Fail(base::Error::FromErrno("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(base::Error::FromErrno("bind " + path, errno));
  }
  // bind applies the umask; every local user must be able to connect.
  if (::chmod(path.c_str(), 0666) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::FromErrno("chmod " + path, err));
  }
  if (::listen(fd.get(), backlog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::FromErrno("listen " + path, err));
  }
  return fd;
}

// Removes the socket file only while it is still the one this server bound.
void RemoveIfOurs(const std::string& path, const struct stat& ours) {
  struct stat now;
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino) {
    ::unlink(path.c_str());
  }
}

}  // namespace

std::string SocketPath() { return base::JoinPath(base::RuntimeDir(), kSocketName); }

base::Status Serve(const base::ContextPtr& ctx, const SnapshotFunc& produce,
                   const ServeOptions& opts) {
  const std::string path = opts.path.empty() ? SocketPath() : opts.path;
  auto fail = [](base::Error e) { return base::Fail(base::Error::Wrap("status socket", e)); };

  if (auto st = Prepare(path); !st) return fail(st.error());
  auto listener = Listen(path, opts.max_clients);
  if (!listener) return fail(listener.error());
  struct stat bound {};
  ::lstat(path.c_str(), &bound);

  // Readable once the context ends: wakes the accept loop and every writer.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.ok()) {
    RemoveIfOurs(path, bound);
    return fail(base::Error::FromErrno("eventfd", errno));
  }
  const int wake_fd = wake.get();
  base::OnDoneGuard guard(ctx, [wake_fd] {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });

  std::list<Writer> writers;
  std::optional<base::Error> broken;
  while (!ctx->Done()) {
    pollfd fds[2] = {{listener->get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = base::Error::FromErrno("poll", errno);
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    Fd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.ok()) {
      // Out of descriptors and the like: back off instead of spinning.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        ctx->Sleep(std::chrono::milliseconds(100));
      }
      continue;
    }
    Reap(writers);
    if (static_cast<int>(writers.size()) >= opts.max_clients) continue;  // closes conn

    auto data = Encode(produce());
    if (!data) continue;
    size_t off = 0;
    switch (SendSome(conn.get(), *data, off)) {
      case SendResult::kDone:
        Finish(conn);
        break;
      case SendResult::kFailed:
        break;
      case SendResult::kPending: {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto deadline = SteadyClock::now() + opts.write_limit;
        std::thread t([conn = std::move(conn), data = std::move(*data), off, deadline, wake_fd,
                       done]() mutable {
          FinishWrite(std::move(conn), std::move(data), off, deadline, wake_fd);
          done->store(true);
        });
        writers.push_back(Writer{std::move(t), std::move(done)});
        break;
      }
    }
  }

  listener->Reset();
  RemoveIfOurs(path, bound);
  // The writers see the wake-up (the context has ended, or poll failed and
  // the wake-up is signalled here) and return.
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
  for (auto& w : writers) w.thread.join();
  if (broken) return fail(*broken);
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
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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

  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Error::FromErrno("cannot read the agent's status", errno));
    }
    int left = MillisUntil(deadline);
    if (left == 0) return timeout();
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r == 0) return timeout();
    if (r < 0 && errno != EINTR) {
      return base::Fail(base::Error::FromErrno("cannot read the agent's status", errno));
    }
  }
  return Decode(data);
}

}  // namespace status
