/*
 * Implements Stream on POSIX over one owned descriptor. Each read or write is tried without
 * blocking, and only on EAGAIN does the call poll until the descriptor is ready or the deadline
 * passes, then retry. Shutdown sets a flag and shuts the socket down both ways, which wakes a poll
 * or recv on another thread; the loops then report end of stream or EPIPE. Calls on a descriptor
 * that is not a socket fall back to read and write.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>

#include "base/fd.h"
#include "net/connect.h"
#include "net/dial.h"
#include "net/unixserver.h"

namespace net {

// A descriptor waited on with poll: no event loop of its own, so that a
// served connection costs one descriptor.
struct Stream::Impl {
  explicit Impl(base::Fd f) : Fd(std::move(f)) {}
  base::Fd Fd;
  std::atomic<bool> Shut{false};
};

namespace {

// Waits until `fd` is ready for `events` or `deadline` passes: 0,
// ETIMEDOUT, or the errno of a failed poll.
int WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Remaining time is recomputed on each pass, so an EINTR, or a poll that timed out just short
    // of the deadline, retries with what is left. The +1 ms keeps poll from waking just before the
    // deadline, and 60 s caps each single poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // n > 0 also covers POLLERR and POLLHUP; the following recv or send reports those.
    if (n > 0) return 0;
  }
}

base::Error ErrnoError(std::string_view op, int err) {
  return base::Error(fmt::format("{}: {}", op, ErrnoText(err))).WithErrno(err);
}

}  // namespace

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

base::Result<size_t> Stream::ReadSome(std::string& out, size_t max, Clock::time_point deadline,
                                      std::string_view op) {
  const int fd = impl_->Fd.get();
  size_t old = out.size();
  out.resize(old + max);
  for (;;) {
    if (impl_->Shut.load()) {
      out.resize(old);
      return 0;
    }
    ssize_t n = ::recv(fd, out.data() + old, max, MSG_DONTWAIT);
    // A descriptor that is not a socket goes to read, which takes no MSG_DONTWAIT flag.
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd, out.data() + old, max);
    if (n >= 0) {
      out.resize(old + static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      out.resize(old);
      // A failure caused by Shutdown reads as end of stream.
      if (impl_->Shut.load()) return 0;
      return base::Fail(ErrnoError(op, err));
    }
    if (int err = WaitFd(fd, POLLIN, deadline); err != 0) {
      out.resize(old);
      if (err == ETIMEDOUT) return base::Fail(TimeoutError(op));
      return base::Fail(ErrnoError(op, err));
    }
  }
}

base::Status Stream::WriteAll(std::string_view data, Clock::time_point deadline,
                              std::string_view op) {
  const int fd = impl_->Fd.get();
  while (!data.empty()) {
    if (impl_->Shut.load()) return base::Fail(ErrnoError(op, EPIPE));
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int err = WaitFd(fd, POLLOUT, deadline);
      if (err == ETIMEDOUT) return base::Fail(TimeoutError(op));
      if (err != 0) return base::Fail(ErrnoError(op, err));
      continue;
    }
    // A write of nothing never comes from a working descriptor.
    return base::Fail(ErrnoError(op, n < 0 ? errno : EIO));
  }
  return base::Ok();
}

bool Stream::Quiet() {
  char c;
  ssize_t n = ::recv(impl_->Fd.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // True only when nothing is waiting and the peer has not closed.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Half-close: the peer reads end of stream while this side can still read.
void Stream::CloseWrite() { ::shutdown(impl_->Fd.get(), SHUT_WR); }

void Stream::Shutdown() {
  impl_->Shut.store(true);
  // Wakes a poll or a read in progress on another thread.
  ::shutdown(impl_->Fd.get(), SHUT_RDWR);
}

// The descriptor is moved out of the asio socket into base::Fd, and the io_context is not kept.
Stream MakeStream(std::shared_ptr<boost::asio::io_context>, boost::asio::ip::tcp::socket socket) {
  return Stream(std::make_unique<Stream::Impl>(base::Fd(socket.release())));
}

Stream MakeStream(std::shared_ptr<boost::asio::io_context>,
                  boost::asio::local::stream_protocol::socket socket) {
  return Stream(std::make_unique<Stream::Impl>(base::Fd(socket.release())));
}

base::Result<Stream> AdoptSocket(base::Fd conn) {
  return Stream(std::make_unique<Stream::Impl>(std::move(conn)));
}

}  // namespace net
