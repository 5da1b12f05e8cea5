#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "apiproxy/proxy.h"
#include "base/files.h"

namespace apiproxy {
namespace {

constexpr int kBacklog = 64;

// Counts the connection threads still running, so that Serve can wait for
// them before it returns.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Add() {
    std::lock_guard lock(mu);
    running++;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
};

base::Error socketError(std::string_view what, int err) {
  return base::Error::Wrap("api socket", base::Error::FromErrno(what, err));
}

base::Result<int> listenAt(const std::string& path) {
  if (auto st = base::MakeDirs(base::DirName(path), 0755); !st) {
    return base::Fail(base::Error::Wrap("api socket", st.error()));
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return base::Failf("api socket: path too long: {}", path);
  std::memcpy(sa.sun_path, path.data(), path.size());

  // A socket left by an earlier run that ended without cleaning up.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return base::Failf("api socket: {} exists and is not a socket", path);
    if (unlink(path.c_str()) != 0) return base::Fail(socketError("remove " + path, errno));
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(socketError("socket", errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(fd);
    return base::Fail(socketError("bind " + path, err));
  }
  // Every local user's session may call; the proxy decides what passes.
  if (chmod(path.c_str(), 0666) != 0 || listen(fd, kBacklog) != 0) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    return base::Fail(socketError("listen " + path, err));
  }
  return fd;
}

}  // namespace

base::Status Serve(const base::ContextPtr& ctx, Proxy proxy, const std::string& path_arg) {
  const std::string path = path_arg.empty() ? SocketPath() : path_arg;
  auto listener = listenAt(path);
  if (!listener) return base::Fail(listener.error());
  const int lfd = *listener;

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(lfd);
    unlink(path.c_str());
    return base::Fail(socketError("eventfd", err));
  }
  auto shared = std::make_shared<const Proxy>(std::move(proxy));
  auto tasks = std::make_shared<Tasks>();
  {
    base::OnDoneGuard guard(ctx, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    });
    while (!ctx->Done()) {
      pollfd fds[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        shared->Log.Warn("The API socket cannot wait for calls",
                         {{"error", base::Error::FromErrno(errno)}});
        ctx->Sleep(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[1].revents) break;
      int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: wait a moment rather than spin.
        shared->Log.Warn("The API socket cannot take a call",
                         {{"error", base::Error::FromErrno(errno)}});
        ctx->Sleep(std::chrono::milliseconds(100));
        continue;
      }
      tasks->Add();
      std::thread([shared, tasks, ctx, conn] {
        shared->ServeConn(ctx, conn);
        tasks->Done();
      }).detach();
    }
  }
  close(lfd);
  unlink(path.c_str());
  tasks->Wait();
  close(wake);
  return base::Ok();
}

}  // namespace apiproxy
