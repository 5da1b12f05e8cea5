#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/scope.h"
#include "net/httpserve.h"
#include "net/statuscodes.h"
#include "settingsui/browser.h"
#include "settingsui/dispatch.h"

namespace settingsui {

namespace bj = boost::json;

base::Result<std::string> RandomToken() { return base::RandomHex(16); }

namespace {

constexpr std::chrono::milliseconds kWriteTimeout{10000};

// Whether a and b are equal, in a time that does not depend on where they
// first differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

net::ServerResponse Answer(int status, std::string body = "",
                           std::string type = "application/json") {
  net::ServerResponse r;
  r.Status = status;
  if (!body.empty()) r.Headers.push_back({"Content-Type", std::move(type)});
  // The token is in every address: keep it out of caches and referrers.
  r.Headers.push_back({"Cache-Control", "no-store"});
  r.Headers.push_back({"Referrer-Policy", "no-referrer"});
  r.Headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.Body = std::move(body);
  return r;
}

net::ServerResponse ErrorAnswer(int status, std::string_view text) {
  bj::object o;
  o["error"] = text;
  return Answer(status, base::json::SerializeRepaired(std::move(o)));
}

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

class Server final : public BrowserServer {
 public:
  Server(App& app, BrowserOptions opts) : app_(app), opts_(std::move(opts)) {}

  ~Server() override {
    stopping_ = true;
    if (wake_.ok()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
    if (accept_.joinable()) accept_.join();
    std::unique_lock lock(mu_);
    for (int fd : streams_) ::shutdown(fd, SHUT_RDWR);
    done_.wait(lock, [&] { return active_ == 0; });
  }

  base::Status Listen() {
    listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    if (!opts_.Page) opts_.Page = EmbeddedLookup();
    if (opts_.Token.empty()) {
      auto t = RandomToken();
      if (!t) return base::Fail(t.error());
      opts_.Token = *t;
    }
    accept_ = std::thread([this] { AcceptLoop(); });
    return base::Ok();
  }

  std::string URL() const override {
    return fmt::format("http://127.0.0.1:{}/{}/", port_, opts_.Token);
  }
  int Port() const override { return port_; }

  void Emit(const std::string& event, const bj::array& args) override {
    auto data = base::json::Serialize(bj::value(args));
    if (!data) return;
    std::string msg = fmt::format("event: {}\ndata: {}\n\n", event, *data);
    std::lock_guard lock(mu_);
    for (int fd : streams_) {
      // A stream that cannot take the event is cut; its page reconnects.
      if (!WriteAll(fd, msg)) ::shutdown(fd, SHUT_RDWR);
    }
  }

  int StreamCount() const override {
    std::lock_guard lock(mu_);
    return static_cast<int>(streams_.size());
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd pfds[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pfds[1].revents != 0 || stopping_) return;
      int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      base::Fd conn(c);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{.tv_sec = kWriteTimeout.count() / 1000, .tv_usec = 0};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      {
        std::lock_guard lock(mu_);
        if (requests_ >= opts_.MaxRequests) {
          // Never more threads than the limit: a flood of calls waits in the
          // page, not in this process.
          net::WriteResponse(c, ErrorAnswer(net::kStatusServiceUnavailable, "busy"),
                             std::chrono::milliseconds(1000));
          continue;
        }
        ++requests_;
        ++active_;
      }
      std::thread([this, fd = std::move(conn)]() mutable { Serve(std::move(fd)); }).detach();
    }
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
    auto req = net::ReadRequest(fd.get(), opts_.MaxBody, opts_.ReadTimeout);
    if (!req) {
      if (req.error().FindCode(net::kBodyTooLargeCode) != nullptr)
        net::WriteResponse(fd.get(),
                           ErrorAnswer(net::kStatusPayloadTooLarge, "request body too large"),
                           kWriteTimeout);
      return;
    }
    if (IsEventStream(*req)) {
      {
        std::lock_guard lock(mu_);
        --requests_;
        counted_as_request = false;
      }
      Stream(std::move(fd));
      return;
    }
    net::WriteResponse(fd.get(), Handle(*req), kWriteTimeout);
  }

  bool HostAllowed(const net::ServerRequest& req) const {
    std::string host = req.Header("Host");
    return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
  }

  bool OriginAllowed(const net::ServerRequest& req) const {
    bool present = false;
    for (const auto& [k, v] : req.Headers)
      if (k.size() == 6 && strncasecmp(k.c_str(), "origin", 6) == 0) present = true;
    if (!present) return true;
    std::string origin = req.Header("Origin");
    return origin == fmt::format("http://127.0.0.1:{}", port_) ||
           origin == fmt::format("http://localhost:{}", port_);
  }

  // The part of the path after "/TOKEN/", or nullopt when the token is not
  // there.
  std::optional<std::string> Route(const net::ServerRequest& req) const {
    std::string_view path = req.Target;
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (path.size() < opts_.Token.size() + 2 || path[0] != '/' ||
        path[opts_.Token.size() + 1] != '/' ||
        !SameSecret(path.substr(1, opts_.Token.size()), opts_.Token))
      return std::nullopt;
    return std::string(path.substr(opts_.Token.size() + 2));
  }

  bool IsEventStream(const net::ServerRequest& req) const {
    auto r = Route(req);
    return req.Method == "GET" && r && *r == "events" && HostAllowed(req);
  }

  net::ServerResponse Handle(const net::ServerRequest& req) {
    if (!HostAllowed(req)) return Answer(net::kStatusForbidden);
    auto r = Route(req);
    if (!r) return Answer(net::kStatusNotFound);
    if (req.Method == "GET" && (r->empty() || *r == "index.html" || *r == "favicon.svg")) {
      auto asset = opts_.Page(*r);
      if (!asset) return Answer(net::kStatusNotFound);
      if (asset->Name == "index.html")
        return Answer(net::kStatusOK,
                      InjectScript(asset->Data, BrowserBridgeScript("/" + opts_.Token + "/")),
                      std::string(asset->MimeType));
      return Answer(net::kStatusOK, std::string(asset->Data), std::string(asset->MimeType));
    }
    if (req.Method == "POST" && r->starts_with("call/")) {
      if (!OriginAllowed(req)) return Answer(net::kStatusForbidden);
      std::string method = r->substr(5);
      if (!IsMethod(method)) return Answer(net::kStatusNotFound);
      bj::array args;
      if (!req.Body.empty()) {
        auto v = base::json::Parse(req.Body);
        if (!v || !v->is_array()) return ErrorAnswer(net::kStatusBadRequest, kInvalidArguments);
        args = std::move(v->get_array());
      }
      auto res = Call(app_, method, args);
      if (!res.Found) return Answer(net::kStatusNotFound);
      if (!res.Value) return ErrorAnswer(net::kStatusBadRequest, res.Value.error());
      auto text = base::json::Serialize(*res.Value);
      if (!text) return ErrorAnswer(net::kStatusInternalServerError, text.error().Message());
      return Answer(net::kStatusOK, std::move(*text));
    }
    return Answer(net::kStatusNotFound);
  }

  void Stream(base::Fd fd) {
    {
      std::lock_guard lock(mu_);
      if (static_cast<int>(streams_.size()) >= opts_.MaxStreams || stopping_) {
        net::WriteResponse(fd.get(), ErrorAnswer(net::kStatusServiceUnavailable, "busy"),
                           kWriteTimeout);
        return;
      }
      static constexpr std::string_view kHead =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: open\n\n";
      if (!WriteAll(fd.get(), kHead)) return;
      streams_.insert(fd.get());
    }
    // Wait for the page to go away (or the server to stop, which shuts the
    // socket down); whatever the page sends is read and dropped.
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    std::lock_guard lock(mu_);
    streams_.erase(fd.get());
  }

  App& app_;
  BrowserOptions opts_;
  base::Fd listen_;
  base::Fd wake_, wake_read_;
  int port_ = 0;
  std::thread accept_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable done_;
  int requests_ = 0;       // guarded by mu_
  int active_ = 0;         // guarded by mu_: connection threads running
  std::set<int> streams_;  // guarded by mu_: open event streams
};

}  // namespace

base::Result<std::unique_ptr<BrowserServer>> BrowserServer::Start(App& app, BrowserOptions opts) {
  auto s = std::make_unique<Server>(app, std::move(opts));
  if (auto st = s->Listen(); !st) return base::Fail(base::Error::Wrap("browser mode", st.error()));
  return std::unique_ptr<BrowserServer>(std::move(s));
}

}  // namespace settingsui
