#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/scope.h"
#include "base/text.h"
#include "net/httpserve.h"
#include "net/statuscodes.h"
#include "net/unixserver.h"
#include "settingsui/browser.h"
#include "settingsui/browser_site.h"

namespace settingsui {

namespace bj = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// How long accepting rests after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff{200};

// Writes all of `data` or fails (the socket has a send time limit).
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An answer small enough for the socket's buffer, written without waiting
// from the accept thread; a peer that cannot take it gets nothing.
void AnswerNow(int fd, int status) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      status, status == net::kStatusNotFound ? "Not Found" : "Service Unavailable");
  [[maybe_unused]] auto n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Answers a request the accept thread turns away. What it sent is taken off
// the socket first: closing with unread bytes would reset the connection
// and lose the answer.
void Refuse(int fd, int status) {
  char buf[4096];
  for (int i = 0; i < 64; ++i)
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
  AnswerNow(fd, status);
  ::shutdown(fd, SHUT_WR);
}

// One open event stream. The descriptor lives as long as anyone writes to
// it; `write_mu` keeps each event whole.
struct EventStream {
  base::Fd Fd;
  std::mutex WriteMu;
};

// A connection whose request head is still arriving.
struct Pending {
  base::Fd Fd;
  Clock::time_point Deadline;
};

class Server final : public BrowserServer {
 public:
  Server(App& app, BrowserOptions opts) : opts_(std::move(opts)), site_(app, opts_) {}

  ~Server() override {
    stopping_ = true;
    site_.Stop();
    if (wake_.ok()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
    if (accept_.joinable()) accept_.join();
    std::unique_lock lock(mu_);
    for (const auto& s : streams_) ::shutdown(s->Fd.get(), SHUT_RDWR);
    done_.wait(lock, [&] { return active_ == 0; });
  }

  base::Status Listen() {
    listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_.ok()) return base::Fail(base::Error::FromErrno("socket", errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return base::Fail(base::Error::FromErrno("bind 127.0.0.1", errno));
    if (::listen(listen_.get(), 64) != 0)
      return base::Fail(base::Error::FromErrno("listen", errno));
    socklen_t len = sizeof sa;
    if (::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return base::Fail(base::Error::FromErrno("getsockname", errno));
    port_ = ntohs(sa.sin_port);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe", errno));
    wake_read_.Reset(p[0]);
    wake_.Reset(p[1]);
    if (auto st = site_.Init(port_); !st) return st;
    accept_ = std::thread([this] { AcceptLoop(); });
    return base::Ok();
  }

  std::string URL() const override { return site_.URL(); }

  base::Result<std::string> NewLaunchURL() override { return site_.NewLaunchURL(); }

  int Port() const override { return port_; }

  void Emit(const std::string& event, const bj::array& args) override {
    auto msg = internal::EventMessage(event, args);
    if (!msg) return;
    // Written outside the server's lock: a stream that does not read must
    // not stop the accept thread, which takes that lock for every request.
    std::vector<std::shared_ptr<EventStream>> streams;
    {
      std::lock_guard lock(mu_);
      streams.assign(streams_.begin(), streams_.end());
    }
    for (const auto& s : streams) {
      std::lock_guard write(s->WriteMu);
      // A stream that cannot take the event is cut; its page reconnects.
      if (!WriteAll(s->Fd.get(), *msg)) ::shutdown(s->Fd.get(), SHUT_RDWR);
    }
  }

  int StreamCount() const override { return site_.StreamCount(); }

  bool WaitUntilPageGone(std::chrono::milliseconds grace, std::chrono::milliseconds first,
                         uint64_t* at) override {
    return site_.WaitUntilPageGone(grace, first, at);
  }
  uint64_t Changes() const override { return site_.Changes(); }

  void StopWaiting() override { site_.Stop(); }

 private:
  void AcceptLoop() {
    std::deque<Pending> pending;
    Clock::time_point resume{};  // accepting rests until then after EMFILE
    std::vector<pollfd> pfds;
    for (;;) {
      const Clock::time_point now = Clock::now();
      // Connections out of time, and the nearest deadline.
      std::erase_if(pending, [&](const Pending& p) { return p.Deadline <= now; });
      Clock::time_point wake_at = Clock::time_point::max();
      for (const auto& p : pending) wake_at = std::min(wake_at, p.Deadline);
      const bool accepting = now >= resume;
      if (!accepting) wake_at = std::min(wake_at, resume);

      pfds.clear();
      pfds.push_back({wake_read_.get(), POLLIN, 0});
      pfds.push_back({accepting ? listen_.get() : -1, POLLIN, 0});
      for (const auto& p : pending) pfds.push_back({p.Fd.get(), POLLIN, 0});
      int timeout = -1;
      if (wake_at != Clock::time_point::max()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
      }
      if (::poll(pfds.data(), pfds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pfds[0].revents != 0 || stopping_) return;

      // Heads that arrived: admitted ones leave the list for a thread of
      // their own, refused and broken ones are closed.
      std::vector<bool> drop(pending.size(), false);
      for (size_t i = 0; i < pending.size(); ++i) {
        if (pfds[i + 2].revents == 0) continue;
        drop[i] = Look(pending[i]);
      }
      for (size_t i = pending.size(); i-- > 0;)
        if (drop[i]) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));

      if (accepting && pfds[1].revents != 0) {
        for (;;) {
          int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
              // Out of descriptors: the connection stays in the backlog and
              // the listening socket stays readable. Rest instead of spinning.
              resume = Clock::now() + kAcceptBackoff;
              accept_failures_.fetch_add(1);
            }
            break;
          }
          Pending p{base::Fd(c), Clock::now() + opts_.HeaderTimeout};
          if (static_cast<int>(pending.size()) >= opts_.MaxPending) pending.pop_front();
          pending.push_back(std::move(p));
        }
      }
    }
  }

  // Looks at what a pending connection sent so far. True when it leaves the
  // pending list (handed over, refused, or gone).
  bool Look(Pending& p) {
    std::string buf(internal::kMaxHead, '\0');
    ssize_t n = ::recv(p.Fd.get(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0) return true;  // closed before a whole head
    buf.resize(static_cast<size_t>(n));
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf.size() >= internal::kMaxHead) return true;
      // Wake again only when more than this has arrived (the bytes stay in
      // the socket for the thread that reads the request).
      int more = static_cast<int>(buf.size()) + 1;
      ::setsockopt(p.Fd.get(), SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
      return false;
    }
    int one = 1;
    ::setsockopt(p.Fd.get(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    auto head = internal::ParseHead(std::string_view(buf).substr(0, end + 2));
    if (!head || !site_.Admitted(*head)) {
      Refuse(p.Fd.get(), net::kStatusNotFound);
      return true;
    }
    {
      std::lock_guard lock(mu_);
      if (requests_ >= opts_.MaxRequests) {
        // Never more threads than the limit: a flood of calls waits in the
        // page, not in this process.
        Refuse(p.Fd.get(), net::kStatusServiceUnavailable);
        return true;
      }
      ++requests_;
      ++active_;
    }
    int c = p.Fd.get();
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto ms = opts_.WriteTimeout.count();
    timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::thread([this, fd = std::move(p.Fd)]() mutable { Serve(std::move(fd)); }).detach();
    return true;
  }

  // Ends one connection's thread: counts it out and wakes the destructor.
  void Finished(bool was_request) {
    std::lock_guard lock(mu_);
    if (was_request) --requests_;
    if (--active_ == 0) done_.notify_all();
  }

  void Serve(base::Fd fd) {
    bool counted_as_request = true;
    base::ScopeExit end([&] { Finished(counted_as_request); });
    // An event stream goes on over the socket itself, written by Emit on
    // other threads while this one waits; the request is read through a
    // net::Stream holding a second descriptor of the same socket.
    base::Fd raw(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!raw.ok()) return;
    auto stream = net::AdoptSocket(std::move(fd));
    if (!stream) return;
    auto req = net::ReadRequest(*stream, opts_.MaxBody, opts_.ReadTimeout);
    if (!req) {
      if (req.error().FindCode(net::kBodyTooLargeCode) != nullptr)
        net::WriteResponse(
            *stream, internal::ErrorAnswer(net::kStatusPayloadTooLarge, "request body too large"),
            opts_.WriteTimeout);
      return;
    }
    if (site_.IsEventStream(*req)) {
      {
        std::lock_guard lock(mu_);
        --requests_;
        counted_as_request = false;
      }
      // Closes the stream's descriptor; the socket lives on in `raw`.
      stream = base::Fail(base::Error("handed over to the event stream"));
      Stream(std::move(raw));
      return;
    }
    net::WriteResponse(*stream, site_.Handle(*req), opts_.WriteTimeout);
  }

  void Stream(base::Fd fd) {
    auto stream = std::make_shared<EventStream>();
    stream->Fd = std::move(fd);
    {
      std::lock_guard lock(mu_);
      if (static_cast<int>(streams_.size()) >= opts_.MaxStreams || stopping_) {
        if (auto s = net::AdoptSocket(std::move(stream->Fd))) {
          net::WriteResponse(*s, internal::ErrorAnswer(net::kStatusServiceUnavailable, "busy"),
                             opts_.WriteTimeout);
        }
        return;
      }
      if (!WriteAll(stream->Fd.get(), internal::kEventStreamHead)) return;
      streams_.insert(stream);
      // Counted before anyone can take the lock again: a page that has read
      // the head finds its stream counted.
      site_.StreamOpened();
    }
    // Wait for the page to go away (or the server to stop, which shuts the
    // socket down); whatever the page sends is read and dropped.
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(stream->Fd.get(), buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // An Emit still writing to it stops now rather than at its time limit.
    ::shutdown(stream->Fd.get(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      streams_.erase(stream);
    }
    site_.StreamClosed();
  }

  BrowserOptions opts_;
  internal::Site site_;
  base::Fd listen_;
  base::Fd wake_, wake_read_;
  int port_ = 0;
  std::thread accept_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accept_failures_{0};

  mutable std::mutex mu_;
  std::condition_variable done_;
  int requests_ = 0;                                // guarded by mu_
  int active_ = 0;                                  // guarded by mu_: connection threads
  std::set<std::shared_ptr<EventStream>> streams_;  // guarded by mu_: open event streams
};

}  // namespace

base::Result<std::unique_ptr<BrowserServer>> BrowserServer::Start(App& app, BrowserOptions opts) {
  auto s = std::make_unique<Server>(app, std::move(opts));
  if (auto st = s->Listen(); !st) return base::Fail(base::Error::Wrap("browser mode", st.error()));
  return std::unique_ptr<BrowserServer>(std::move(s));
}

}  // namespace settingsui
