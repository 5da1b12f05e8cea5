#include "nettest/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace nettest {

base::Result<std::unique_ptr<Listener>> Listener::Start(std::function<void(int fd)> on_accept) {
  std::unique_ptr<Listener> l(new Listener());
  l->on_accept_ = std::move(on_accept);
  l->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return base::Fail(base::Error::FromErrno("test server: socket", errno));
  int one = 1;
  setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(l->fd_, 128) != 0) {
    return base::Fail(base::Error::FromErrno("test server: listen", errno));
  }
  socklen_t len = sizeof sa;
  getsockname(l->fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  l->port_ = ntohs(sa.sin_port);
  l->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_ < 0) return base::Fail(base::Error::FromErrno("test server: eventfd", errno));
  l->thread_ = std::thread([p = l.get()] { p->Loop(); });
  return l;
}

Listener::~Listener() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void Listener::Loop() {
  for (;;) {
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    on_accept_(c);
  }
}

base::Result<ClosedPort> ClosedPort::Take() {
  ClosedPort p;
  p.fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!p.fd_.ok()) return base::Fail(base::Error::FromErrno("closed port: socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(p.fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(p.fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return base::Fail(base::Error::FromErrno("closed port: bind", errno));
  }
  p.port_ = ntohs(sa.sin_port);
  return p;
}

std::string ClosedPort::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace nettest
