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
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/scope.h"
#include "base/text.h"
#include "net/httpserve.h"
#include "net/statuscodes.h"
#include "net/unixserver.h"
#include "settingsui/browser.h"
#include "settingsui/dispatch.h"

namespace settingsui {

namespace bj = boost::json;

base::Result<std::string> RandomToken() { return base::RandomHex(16); }

namespace {

using Clock = std::chrono::steady_clock;

// The largest request head (line and headers) a pending connection may send.
constexpr size_t kMaxHead = 64 * 1024;
// How long accepting rests after the process ran out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff{200};
// Launch codes not yet spent, and sessions, kept at most; the oldest go.
constexpr size_t kMaxCodes = 16;
constexpr size_t kMaxSessions = 64;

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
  // The launch code is in an address: keep answers out of caches and
  // referrers.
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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The values of the cookie `name` in Cookie header values.
std::vector<std::string> CookieValues(const std::vector<std::string>& headers,
                                      std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view h : headers) {
    while (!h.empty()) {
      size_t semi = h.find(';');
      std::string_view pair = Trim(h.substr(0, semi));
      h = semi == std::string_view::npos ? std::string_view() : h.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == name)
        out.emplace_back(Trim(pair.substr(eq + 1)));
    }
  }
  return out;
}

std::vector<std::string> HeaderValues(const net::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (base::EqualFold(h.Name, name)) out.push_back(h.Value);
  return out;
}

// The path of a request target, without its query or fragment.
std::string_view PathOf(std::string_view target) {
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos)
    target = target.substr(0, q);
  return target;
}

// The code of a launch address ("/CODE/" or "/CODE/index.html"), spent or
// not, or nullopt for any other path.
std::optional<std::string_view> LaunchSegment(std::string_view path) {
  if (path.size() < 3 || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(slash + 1);
  if (!rest.empty() && rest != "index.html") return std::nullopt;
  return path.substr(0, slash);
}

// A page that goes on to "/" at once.
net::ServerResponse ToThePage() {
  return Answer(net::kStatusOK,
                "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
                "content=\"0;url=/\"><title>Velpadro</title>\n",
                "text/html; charset=utf-8");
}

// What the accept thread reads of a request head to decide on a slot: the
// target and the Cookie headers. The request is parsed again, in full, by
// the thread that serves it.
struct Head {
  std::string Target;
  std::vector<std::string> Cookies;
};

std::optional<Head> ParseHead(std::string_view raw) {
  size_t eol = raw.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = raw.substr(0, eol);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  Head h;
  h.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  raw.remove_prefix(eol + 2);
  while (!raw.empty()) {
    eol = raw.find("\r\n");
    std::string_view field = raw.substr(0, eol);
    raw = eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 2);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::EqualFold(Trim(field.substr(0, colon)), "cookie"))
      h.Cookies.emplace_back(Trim(field.substr(colon + 1)));
  }
  return h;
}

// One open event stream. The descriptor lives as long as anyone writes to
// it; WriteMu keeps each event whole.
struct EventStream {
  base::Fd Fd;
  base::Mutex WriteMu;
};

// A connection whose request head is still arriving.
struct Pending {
  base::Fd Fd;
  Clock::time_point Deadline;
};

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
    base::MutexLock lock(mu_);
    for (const auto& s : streams_) ::shutdown(s->Fd.get(), SHUT_RDWR);
    while (active_ != 0) done_.Wait(lock);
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
    if (!opts_.Page) opts_.Page = EmbeddedLookup();
    if (opts_.Token.empty()) {
      auto t = RandomToken();
      if (!t) return base::Fail(t.error());
      opts_.Token = *t;
    }
    {
      base::MutexLock lock(auth_mu_);
      codes_.push_back(opts_.Token);
    }
    accept_ = std::thread([this] { AcceptLoop(); });
    return base::Ok();
  }

  std::string URL() const override {
    return fmt::format("http://127.0.0.1:{}/{}/", port_, opts_.Token);
  }

  base::Result<std::string> NewLaunchURL() override {
    auto code = RandomToken();
    if (!code) return base::Fail(code.error());
    base::MutexLock lock(auth_mu_);
    codes_.push_back(*code);
    while (codes_.size() > kMaxCodes) codes_.pop_front();
    return fmt::format("http://127.0.0.1:{}/{}/", port_, *code);
  }

  int Port() const override { return port_; }

  void Emit(const std::string& event, const bj::array& args) override {
    auto data = base::json::Serialize(bj::value(args));
    if (!data) return;
    std::string msg = fmt::format("event: {}\ndata: {}\n\n", event, *data);
    // Written outside the server's lock: a stream that does not read must
    // not stop the accept thread, which takes that lock for every request.
    std::vector<std::shared_ptr<EventStream>> streams;
    {
      base::MutexLock lock(mu_);
      streams.assign(streams_.begin(), streams_.end());
    }
    for (const auto& s : streams) {
      base::MutexLock write(s->WriteMu);
      // A stream that cannot take the event is cut; its page reconnects.
      if (!WriteAll(s->Fd.get(), msg)) ::shutdown(s->Fd.get(), SHUT_RDWR);
    }
  }

  int StreamCount() const override {
    base::MutexLock lock(mu_);
    return static_cast<int>(streams_.size());
  }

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
    std::string buf(kMaxHead, '\0');
    ssize_t n = ::recv(p.Fd.get(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0) return true;  // closed before a whole head
    buf.resize(static_cast<size_t>(n));
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf.size() >= kMaxHead) return true;
      // Wake again only when more than this has arrived (the bytes stay in
      // the socket for the thread that reads the request).
      int more = static_cast<int>(buf.size()) + 1;
      ::setsockopt(p.Fd.get(), SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
      return false;
    }
    int one = 1;
    ::setsockopt(p.Fd.get(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    auto head = ParseHead(std::string_view(buf).substr(0, end + 2));
    if (!head || !Admitted(*head)) {
      Refuse(p.Fd.get(), net::kStatusNotFound);
      return true;
    }
    {
      base::MutexLock lock(mu_);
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

  // Whether a head deserves a slot: it carries a launch code not yet spent,
  // or the cookie of a session.
  bool Admitted(const Head& h) {
    if (HasSession(CookieValues(h.Cookies, kSessionCookie))) return true;
    return CodeOf(PathOf(h.Target)).has_value();
  }

  bool HasSession(const std::vector<std::string>& values) const {
    base::MutexLock lock(auth_mu_);
    for (const auto& v : values)
      for (const auto& s : sessions_)
        if (SameSecret(v, s)) return true;
    return false;
  }

  // The unspent launch code that `path` names, or nullopt.
  std::optional<std::string> CodeOf(std::string_view path) const {
    auto code = LaunchSegment(path);
    if (!code) return std::nullopt;
    base::MutexLock lock(auth_mu_);
    for (const auto& c : codes_)
      if (SameSecret(*code, c)) return c;
    return std::nullopt;
  }

  // Spends `code` once: true for the one caller that did.
  bool Spend(const std::string& code) {
    base::MutexLock lock(auth_mu_);
    auto it = std::find(codes_.begin(), codes_.end(), code);
    if (it == codes_.end()) return false;
    codes_.erase(it);
    return true;
  }

  base::Result<std::string> NewSession() {
    auto s = RandomToken();
    if (!s) return base::Fail(s.error());
    base::MutexLock lock(auth_mu_);
    sessions_.push_back(*s);
    while (sessions_.size() > kMaxSessions) sessions_.pop_front();
    return *s;
  }

  // Ends one connection's thread: counts it out and wakes the destructor.
  void Finished(bool was_request) {
    base::MutexLock lock(mu_);
    if (was_request) --requests_;
    if (--active_ == 0) done_.NotifyAll();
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
        net::WriteResponse(*stream,
                           ErrorAnswer(net::kStatusPayloadTooLarge, "request body too large"),
                           opts_.WriteTimeout);
      return;
    }
    if (IsEventStream(*req)) {
      {
        base::MutexLock lock(mu_);
        --requests_;
        counted_as_request = false;
      }
      // Closes the stream's descriptor; the socket lives on in `raw`.
      stream = base::Fail(base::Error("handed over to the event stream"));
      Stream(std::move(raw));
      return;
    }
    net::WriteResponse(*stream, Handle(*req), opts_.WriteTimeout);
  }

  bool HostAllowed(const net::ServerRequest& req) const {
    auto hosts = HeaderValues(req.Headers, "Host");
    if (hosts.size() != 1) return false;
    return hosts[0] == fmt::format("127.0.0.1:{}", port_) ||
           hosts[0] == fmt::format("localhost:{}", port_);
  }

  // No Origin, or exactly one that is the page's own: a second Origin
  // header is refused whatever the first says.
  bool OriginAllowed(const net::ServerRequest& req) const {
    auto origins = HeaderValues(req.Headers, "Origin");
    if (origins.empty()) return true;
    if (origins.size() != 1) return false;
    return origins[0] == fmt::format("http://127.0.0.1:{}", port_) ||
           origins[0] == fmt::format("http://localhost:{}", port_);
  }

  bool Authorized(const net::ServerRequest& req) const {
    return HasSession(CookieValues(HeaderValues(req.Headers, "Cookie"), kSessionCookie));
  }

  bool IsEventStream(const net::ServerRequest& req) const {
    return req.Method == "GET" && PathOf(req.Target) == "/events" && HostAllowed(req) &&
           Authorized(req);
  }

  // The answer to a launch code: a session, and a page that goes on to "/".
  // Not a 303: after a navigation that a file started (the launch file),
  // the browser would not send a SameSite=Strict cookie on the redirected
  // request; a navigation by this page itself is same-site.
  net::ServerResponse Launch(const net::ServerRequest& req, const std::string& code) {
    net::ServerResponse r = ToThePage();
    if (!Spend(code)) {
      // Spent meanwhile by another request: only a session may go on.
      if (!Authorized(req)) return Answer(net::kStatusNotFound);
      return r;
    }
    auto session = NewSession();
    if (!session) return Answer(net::kStatusInternalServerError);
    r.Headers.push_back({"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                   kSessionCookie, *session)});
    return r;
  }

  net::ServerResponse Handle(const net::ServerRequest& req) {
    if (!HostAllowed(req)) return Answer(net::kStatusForbidden);
    std::string_view path = PathOf(req.Target);
    if (req.Method == "GET") {
      if (auto code = CodeOf(path)) return Launch(req, *code);
    }
    if (!Authorized(req)) return Answer(net::kStatusNotFound);
    if (req.Method == "GET") {
      // A launch address used again (a reload) by the browser that holds
      // a session.
      if (LaunchSegment(path)) return ToThePage();
      std::string_view name = path.substr(1);
      if (name == "bridge.js")
        return Answer(net::kStatusOK, BrowserBridgeScript("/"), "text/javascript; charset=utf-8");
      if (name.find('/') != std::string_view::npos) return Answer(net::kStatusNotFound);
      auto asset = opts_.Page(name);
      if (!asset) return Answer(net::kStatusNotFound);
      if (asset->Name == "index.html")
        return Answer(net::kStatusOK, InjectScriptTag(asset->Data, "/bridge.js"),
                      std::string(asset->MimeType));
      return Answer(net::kStatusOK, std::string(asset->Data), std::string(asset->MimeType));
    }
    if (req.Method == "POST" && path.starts_with("/call/")) {
      if (!OriginAllowed(req)) return Answer(net::kStatusForbidden);
      std::string method(path.substr(6));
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
    auto stream = std::make_shared<EventStream>();
    stream->Fd = std::move(fd);
    {
      base::MutexLock lock(mu_);
      if (static_cast<int>(streams_.size()) >= opts_.MaxStreams || stopping_) {
        if (auto s = net::AdoptSocket(std::move(stream->Fd))) {
          net::WriteResponse(*s, ErrorAnswer(net::kStatusServiceUnavailable, "busy"),
                             opts_.WriteTimeout);
        }
        return;
      }
      static constexpr std::string_view kHead =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: open\n\n";
      if (!WriteAll(stream->Fd.get(), kHead)) return;
      streams_.insert(stream);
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
    base::MutexLock lock(mu_);
    streams_.erase(stream);
  }

  App& app_;
  BrowserOptions opts_;
  base::Fd listen_;
  base::Fd wake_, wake_read_;
  int port_ = 0;
  std::thread accept_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accept_failures_{0};

  mutable base::Mutex mu_;
  base::CondVar done_;
  int requests_ GUARDED_BY(mu_) = 0;
  int active_ GUARDED_BY(mu_) = 0;                                  // connection threads
  std::set<std::shared_ptr<EventStream>> streams_ GUARDED_BY(mu_);  // open event streams

  mutable base::Mutex auth_mu_;
  std::deque<std::string> codes_ GUARDED_BY(auth_mu_);     // launch codes not yet spent
  std::deque<std::string> sessions_ GUARDED_BY(auth_mu_);  // session cookie values
};

}  // namespace

base::Result<std::unique_ptr<BrowserServer>> BrowserServer::Start(App& app, BrowserOptions opts) {
  auto s = std::make_unique<Server>(app, std::move(opts));
  if (auto st = s->Listen(); !st) return base::Fail(base::Error::Wrap("browser mode", st.error()));
  return std::unique_ptr<BrowserServer>(std::move(s));
}

}  // namespace settingsui
