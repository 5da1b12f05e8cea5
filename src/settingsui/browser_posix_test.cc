// Browser mode over plain HTTP: what a browser on this computer may reach,
// what anything else gets, the calls and the event stream.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/fd.h"
#include "base/json.h"
#include "settingsui/browser.h"
#include "status/snapshot.h"

namespace settingsui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr char kPage[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velpadro</title>"
    "<script>window.pageSawBridge = !!window.velpadro;</script></head><body></body></html>";

std::optional<Asset> Fixture(std::string_view name) {
  if (name.empty() || name == "index.html")
    return Asset{"index.html", "text/html; charset=utf-8", kPage};
  if (name == "favicon.svg") return Asset{"favicon.svg", "image/svg+xml", "<svg/>"};
  if (name == "style.css") return Asset{"style.css", "text/css; charset=utf-8", "p{}"};
  return std::nullopt;
}

// What the answer to a launch code holds to go on to the page.
constexpr char kToThePage[] = "<meta http-equiv=\"refresh\" content=\"0;url=/\">";

base::Fd Dial(int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.Reset();
  return fd;
}

// Sends `request` as it stands and reads the answer to the end.
std::string RoundTrip(int port, const std::string& request) {
  base::Fd fd = Dial(port);
  if (!fd.ok()) return "connect failed";
  (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Answer {
  int Status = 0;
  std::string Head;
  std::string Body;
};

Answer Parse(const std::string& raw) {
  Answer a;
  if (raw.size() > 12) a.Status = std::atoi(raw.c_str() + 9);
  size_t end = raw.find("\r\n\r\n");
  a.Head = raw.substr(0, end);
  if (end != std::string::npos) a.Body = raw.substr(end + 4);
  return a;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Version = "0.5.10";
    app_.InitialTab = "general";
    app_.ReadStatus = [this]() -> base::Result<status::Snapshot> {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      --waiting_;
      return base::Fail(base::Error("no status"));
    };
    auto s = BrowserServer::Start(app_, {.Page = Fixture,
                                         .Token = kToken,
                                         .MaxBody = 1024,
                                         .MaxRequests = 4,
                                         .MaxStreams = 2,
                                         .WriteTimeout = std::chrono::seconds(120)});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    port_ = server_->Port();
    app_.Startup(base::Context::Background(),
                 {.Emit = [this](const std::string& e, const boost::json::array& a) {
                   server_->Emit(e, a);
                 }});
    // The browser's first request: the launch code for a session.
    auto launch = Parse(
        RoundTrip(port_, fmt::format("GET /{}/ HTTP/1.1\r\nHost: {}\r\n\r\n", kToken, Host())));
    ASSERT_EQ(launch.Status, 200) << launch.Head;
    cookie_ = CookieOf(launch.Head);
    ASSERT_EQ(cookie_.size(), 32u) << launch.Head;
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
    server_.reset();
  }

  // The session cookie an answer sets, or "".
  static std::string CookieOf(const std::string& head) {
    const std::string key = std::string("Set-Cookie: ") + kSessionCookie + "=";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    size_t from = at + key.size();
    return head.substr(from, head.find(';', from) - from);
  }

  std::string Host() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string CookieLine() const {
    return fmt::format("Cookie: {}={}\r\n", kSessionCookie, cookie_);
  }

  // A GET with the session cookie (unless `cookie` is false).
  Answer get(const std::string& path, const std::string& host_header = "", bool cookie = true) {
    return Parse(RoundTrip(port_, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", path,
                                              host_header.empty() ? Host() : host_header,
                                              cookie ? CookieLine() : "")));
  }
  Answer Post(const std::string& path, const std::string& body, const std::string& extra = "",
              bool cookie = true) {
    return Parse(RoundTrip(
        port_, fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}{}Content-Length: {}\r\n\r\n{}", path,
                           Host(), cookie ? CookieLine() : "", extra, body.size(), body)));
  }

  App app_;
  std::unique_ptr<BrowserServer> server_;
  int port_ = 0;
  std::string cookie_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;  // guarded by mu_: AgentStatus waits while set
  int waiting_ = 0;    // guarded by mu_
};

TEST_F(BrowserTest, ServesThePageWithTheBridgeScriptBeforeItsScripts) {
  EXPECT_EQ(server_->URL(), fmt::format("http://127.0.0.1:{}/{}/", port_, kToken));
  for (const std::string path : {"/", "/index.html", "/?x=1"}) {
    SCOPED_TRACE(path);
    auto a = get(path);
    EXPECT_EQ(a.Status, 200);
    EXPECT_THAT(a.Head, HasSubstr("Content-Type: text/html; charset=utf-8"));
    EXPECT_THAT(a.Head, HasSubstr("Cache-Control: no-store"));
    size_t bridge = a.Body.find("<script src=\"/bridge.js\"></script>");
    size_t page = a.Body.find("window.pageSawBridge");
    ASSERT_NE(bridge, std::string::npos);
    EXPECT_LT(bridge, page);
    // Nothing secret in the page: the session is in its cookie only.
    EXPECT_THAT(a.Body, Not(HasSubstr(kToken)));
    EXPECT_THAT(a.Body, Not(HasSubstr(cookie_)));
  }
  auto bridge = get("/bridge.js");
  EXPECT_EQ(bridge.Status, 200);
  EXPECT_THAT(bridge.Head, HasSubstr("Content-Type: text/javascript; charset=utf-8"));
  EXPECT_THAT(bridge.Body, HasSubstr("Object.defineProperty(window, 'velpadro'"));
  EXPECT_THAT(bridge.Body, HasSubstr("\"/\""));
  auto icon = get("/favicon.svg");
  EXPECT_EQ(icon.Status, 200);
  EXPECT_THAT(icon.Head, HasSubstr("Content-Type: image/svg+xml"));
  EXPECT_EQ(icon.Body, "<svg/>");
  auto style = get("/style.css");
  EXPECT_EQ(style.Status, 200);
  EXPECT_THAT(style.Head, HasSubstr("Content-Type: text/css; charset=utf-8"));
  EXPECT_EQ(get("/nope.js").Status, 404);
}

TEST_F(BrowserTest, TheLaunchCodeOpensOneSessionOnly) {
  // SetUp spent the code; its answer set the cookie the page then carries.
  auto again = get("/" + std::string(kToken) + "/", "", false);
  EXPECT_EQ(again.Status, 404) << "a second use of the code is refused";
  EXPECT_EQ(again.Body, "");
  EXPECT_EQ(CookieOf(again.Head), "");
  // The browser that holds the session may reload the launch address.
  auto reload = get("/" + std::string(kToken) + "/");
  EXPECT_EQ(reload.Status, 200);
  EXPECT_THAT(reload.Body, HasSubstr(kToThePage));
  EXPECT_EQ(CookieOf(reload.Head), "");

  // A code minted for a later launch: a session of its own, once.
  auto url = server_->NewLaunchURL();
  ASSERT_TRUE(url);
  const std::string prefix = fmt::format("http://127.0.0.1:{}", port_);
  ASSERT_THAT(*url, StartsWith(prefix));
  const std::string path = url->substr(prefix.size());
  EXPECT_THAT(path, Not(HasSubstr(kToken)));
  auto first = get(path, "", false);
  EXPECT_EQ(first.Status, 200);
  // Not a redirect: the page goes on to "/" itself, a same-site navigation
  // that carries the cookie even when a file started the first one.
  EXPECT_THAT(first.Body, HasSubstr(kToThePage));
  EXPECT_THAT(first.Head, HasSubstr(fmt::format("Set-Cookie: {}=", kSessionCookie)));
  EXPECT_THAT(first.Head, HasSubstr("; Path=/; HttpOnly; SameSite=Strict"));
  const std::string other = CookieOf(first.Head);
  EXPECT_EQ(other.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(other, cookie_);
  EXPECT_EQ(get(path, "", false).Status, 404);
  auto call = Parse(RoundTrip(
      port_, fmt::format("POST /call/AgentVersion HTTP/1.1\r\nHost: {}\r\nCookie: {}={}\r\n"
                         "Content-Length: 2\r\n\r\n[]",
                         Host(), kSessionCookie, other)));
  EXPECT_EQ(call.Status, 200);
  EXPECT_EQ(call.Body, "\"0.5.10\"");
}

TEST_F(BrowserTest, WithoutASessionOrALaunchCodeEverythingIsNotFound) {
  const std::string other = "fedcba9876543210fedcba9876543210";
  const std::string wrong = fmt::format("Cookie: {}={}\r\n", kSessionCookie, other);
  struct Case {
    std::string Path;
    std::string Cookie;  // the Cookie line sent, if any
  };
  const std::vector<Case> cases = {
      {"/", ""},
      {"/index.html", ""},
      {"/bridge.js", ""},
      {"/events", ""},
      {"/favicon.svg", ""},
      {"/", wrong},
      {"/", fmt::format("Cookie: other={}\r\n", cookie_)},
      {"/", fmt::format("Cookie: {}={}x\r\n", kSessionCookie, cookie_)},
      {"/" + other + "/", ""},
      {"/" + std::string(kToken).substr(0, 31) + "/", ""},
      {"/" + std::string(kToken) + "x/", ""},
      {"/" + std::string(kToken) + "/", ""},  // spent by SetUp
      {"/" + std::string(kToken) + "/events", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path + " " + c.Cookie);
    auto a = Parse(RoundTrip(
        port_, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", c.Path, Host(), c.Cookie)));
    EXPECT_EQ(a.Status, 404);
    EXPECT_EQ(a.Body, "");
  }
  auto call = Post("/call/AgentVersion", "[]", "", false);
  EXPECT_EQ(call.Status, 404);
  EXPECT_EQ(call.Body, "");
  EXPECT_EQ(Post("/call/AgentVersion", "[]", wrong, false).Status, 404);
}

TEST_F(BrowserTest, ForeignHostOrOriginIsForbidden) {
  struct Case {
    std::string Name;
    std::string Request;
    int Want;
  };
  auto req = [&](std::string host_line, std::string extra) {
    return fmt::format("POST /call/AgentVersion HTTP/1.1\r\n{}{}{}Content-Length: 2\r\n\r\n[]",
                       host_line, CookieLine(), extra);
  };
  const std::string own = "Origin: http://" + Host() + "\r\n";
  const std::string foreign = "Origin: https://shop.example\r\n";
  const std::string host = "Host: " + Host() + "\r\n";
  const std::vector<Case> cases = {
      {"own host", req(host, ""), 200},
      {"localhost", req(fmt::format("Host: localhost:{}\r\n", port_), ""), 200},
      {"rebound name", req(fmt::format("Host: evil.example:{}\r\n", port_), ""), 403},
      {"other port", req("Host: 127.0.0.1:1\r\n", ""), 403},
      {"no port", req("Host: 127.0.0.1\r\n", ""), 403},
      {"two hosts", req(host + "Host: evil.example\r\n", ""), 403},
      {"own origin", req(host, own), 200},
      {"foreign origin", req(host, foreign), 403},
      {"null origin", req(host, "Origin: null\r\n"), 403},
      {"empty origin", req(host, "Origin: \r\n"), 403},
      {"own origin, then a foreign one", req(host, own + foreign), 403},
      {"foreign origin, then the own one", req(host, foreign + own), 403},
      {"own origin twice", req(host, own + own), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Parse(RoundTrip(port_, c.Request)).Status, c.Want);
  }
  // The page itself is refused on a foreign host too, and so is the code.
  EXPECT_EQ(get("/", "evil.example").Status, 403);
  auto url = server_->NewLaunchURL();
  ASSERT_TRUE(url);
  std::string path = url->substr(url->find('/', 7));
  EXPECT_EQ(get(path, "evil.example", false).Status, 403);
  auto spent = get(path, "", false);
  EXPECT_EQ(spent.Status, 200) << "the refused request did not spend the code";
  EXPECT_NE(CookieOf(spent.Head), "");
}

TEST_F(BrowserTest, CallsAnswerTheResultOrTheErrorText) {
  auto v = Post("/call/AgentVersion", "[]");
  EXPECT_EQ(v.Status, 200);
  EXPECT_EQ(v.Body, "\"0.5.10\"");
  auto empty = Post("/call/StartTab", "");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "\"general\"");

  struct Case {
    std::string Path, Body;
    int Status;
    std::string WantBody;
  };
  const std::vector<Case> cases = {
      {"call/AgentStatus", "[]", 400, R"({"error":"service_down"})"},
      {"call/RenameComputer", "[1]", 400, R"({"error":"invalid_arguments"})"},
      {"call/Save", "{\"id\":1}", 400, R"({"error":"invalid_arguments"})"},
      {"call/Save", "[not json", 400, R"({"error":"invalid_arguments"})"},
      {"call/Nope", "[]", 404, ""},
      {"call/", "[]", 404, ""},
      {"call/agentversion", "[]", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path + " " + c.Body);
    auto a = Post("/" + c.Path, c.Body);
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Body, c.WantBody);
  }
  // A method is only reached by POST.
  EXPECT_EQ(get("/call/AgentVersion").Status, 404);
}

TEST_F(BrowserTest, OversizedBodiesAreRefused) {
  auto a = Post("/call/RenameComputer", "[\"" + std::string(2000, 'x') + "\"]");
  EXPECT_EQ(a.Status, 413);
  // Announced larger than the limit, never sent.
  auto b = Parse(RoundTrip(
      port_,
      fmt::format("POST /call/Load HTTP/1.1\r\nHost: {}\r\n{}Content-Length: 99999999\r\n\r\n",
                  Host(), CookieLine())));
  EXPECT_EQ(b.Status, 413);
}

// Opens an event stream and reads until the server lists it.
base::Fd OpenStream(int port, const std::string& request) {
  base::Fd fd = Dial(port);
  if (!fd.ok()) return fd;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return base::Fd();
  std::string got;
  char buf[1024];
  while (got.find(": open\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return base::Fd();
    got.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

TEST_F(BrowserTest, EventStreamCarriesSelectTab) {
  base::Fd fd = Dial(port_);
  ASSERT_TRUE(fd.ok());
  std::string req = fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\n{}\r\n", Host(), CookieLine());
  ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  // Read until the stream's opening comment: the server then lists it.
  std::string got;
  char buf[1024];
  while (got.find(": open\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_EQ(server_->StreamCount(), 1);

  app_.SecondInstance({"settings", "-tab", "queue"}, nullptr);
  app_.SecondInstance({"settings"}, nullptr);  // no tab: no event
  app_.SecondInstance({"settings", "--tab=general"}, nullptr);
  got.clear();
  while (got.find("general") == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got,
            "event: select-tab\ndata: [\"queue\"]\n\n"
            "event: select-tab\ndata: [\"general\"]\n\n");

  // Streams beyond the limit are turned away.
  base::Fd second = Dial(port_);
  (void)::send(second.get(), req.data(), req.size(), MSG_NOSIGNAL);
  while (server_->StreamCount() < 2) std::this_thread::yield();
  EXPECT_EQ(Parse(RoundTrip(port_, req)).Status, 503);
}

TEST_F(BrowserTest, ThePageIsGoneWhenItsLastStreamClosesAndNoneComesBack) {
  // Before any page: the first limit decides (an hour of grace would hang).
  EXPECT_TRUE(server_->WaitUntilPageGone(std::chrono::hours(1), std::chrono::milliseconds(0)));

  const std::string req =
      fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\n{}\r\n", Host(), CookieLine());
  base::Fd first = OpenStream(port_, req);
  base::Fd second = OpenStream(port_, req);
  ASSERT_TRUE(first.ok() && second.ok());
  while (server_->StreamCount() < 2) std::this_thread::yield();
  auto gone = std::async(std::launch::async, [&] {
    return server_->WaitUntilPageGone(std::chrono::milliseconds(0), std::chrono::hours(1));
  });
  // One of two pages closed: the other is still there.
  first.Reset();
  while (server_->StreamCount() > 1) std::this_thread::yield();
  second.Reset();
  EXPECT_TRUE(gone.get());
}

TEST_F(BrowserTest, WaitingForThePageEndsWithoutItWhenStopped) {
  base::Fd stream = OpenStream(
      port_, fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\n{}\r\n", Host(), CookieLine()));
  ASSERT_TRUE(stream.ok());
  while (server_->StreamCount() < 1) std::this_thread::yield();
  auto gone = std::async(std::launch::async, [&] {
    return server_->WaitUntilPageGone(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  });
  // With the page open the wait ends only through StopWaiting: false.
  server_->StopWaiting();
  EXPECT_FALSE(gone.get());
}

TEST_F(BrowserTest, AStreamThatDoesNotReadHoldsNoCall) {
  // A page whose stream has stopped reading: an event larger than every
  // socket buffer on the way keeps Emit writing to it.
  base::Fd stream = OpenStream(
      port_, fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\n{}\r\n", Host(), CookieLine()));
  ASSERT_TRUE(stream.ok());
  const std::string tab(32 << 20, 'q');
  const std::string want = fmt::format("event: select-tab\ndata: [\"{}\"]\n\n", tab);
  std::thread emitter(
      [&] { server_->Emit("select-tab", boost::json::array{boost::json::value(tab)}); });
  // The event has begun to arrive: Emit is under way, and stays so until
  // this side reads.
  pollfd p{stream.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);

  // A call meanwhile is answered, while the event is still being written:
  // the whole of it arrives afterwards. (Had the call waited for Emit, it
  // would have come after Emit gave up on this stream and cut it short.)
  auto call = Post("/call/AgentVersion", "[]");
  EXPECT_EQ(call.Status, 200);
  std::string got;
  std::vector<char> buf(1 << 20);
  while (got.size() < want.size()) {
    ssize_t n = ::recv(stream.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  emitter.join();
}

TEST_F(BrowserTest, ClientsThatNeverFinishTheirHeadersHoldNoSlot) {
  // Many more connections than request slots, each stopping in the middle
  // of its headers (some with a session cookie, some with the launch
  // address, some with nothing at all).
  std::vector<base::Fd> slow;
  const std::vector<std::string> starts = {
      fmt::format("POST /call/AgentVersion HTTP/1.1\r\nHost: {}\r\n{}Content-Le", Host(),
                  CookieLine()),
      fmt::format("GET /{}/ HTTP/1.1\r\nHo", kToken),
      "GET / HTTP/1.1\r\n",
      "",
  };
  for (int i = 0; i < 24; ++i) {
    base::Fd fd = Dial(port_);
    ASSERT_TRUE(fd.ok());
    const std::string& part = starts[static_cast<size_t>(i) % starts.size()];
    if (!part.empty()) {
      ASSERT_GT(::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL), 0);
    }
    slow.push_back(std::move(fd));
  }
  // A real call behind them all is answered.
  for (int i = 0; i < 6; ++i) {
    auto a = Post("/call/AgentVersion", "[]");
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "\"0.5.10\"");
  }
  // One that finishes its headers late is still served.
  const std::string rest = "ngth: 2\r\n\r\n[]";
  ASSERT_GT(::send(slow[0].get(), rest.data(), rest.size(), MSG_NOSIGNAL), 0);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::recv(slow[0].get(), buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(Parse(out).Status, 200);
}

TEST_F(BrowserTest, AFloodOfCallsIsTurnedAwayNotGivenThreads) {
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Four calls (the limit) wait inside AgentStatus.
  std::vector<std::thread> callers;
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] { statuses[i] = Post("/call/AgentStatus", "[]").Status; });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ == 4; });
  }
  EXPECT_EQ(Post("/call/AgentVersion", "[]").Status, 503);
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  for (auto& t : callers) t.join();
  for (int s : statuses) EXPECT_EQ(s, 400);  // service_down, each answered
  // Room again once they are done.
  EXPECT_EQ(Post("/call/AgentVersion", "[]").Status, 200);
}

TEST(RandomTokenTest, ThirtyTwoLowerHexCharactersEachTime) {
  auto a = RandomToken(), b = RandomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace settingsui
