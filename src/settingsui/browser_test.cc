// Browser mode over plain HTTP: what a browser on this computer may reach,
// what anything else gets, the calls and the event stream.
#include "settingsui/browser.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/fd.h"
#include "base/json.h"
#include "status/snapshot.h"

namespace settingsui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every served path must start with "/<this token>/". The not-found test compares it against
// another 32-character hex string, against its own 31-character prefix and against a one-character
// extension.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
// The page carries its own inline script, so the page test can check, by position in the body,
// that the injected bridge script comes before it.
constexpr char kPage[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velpadro</title>"
    "<script>window.pageSawBridge = !!window.velpadro;</script></head><body></body></html>";

// Serves as BrowserOptions.Page. An empty name or index.html gives the page, favicon.svg gives a
// tiny icon, and any other name gives nullopt, which the tests expect to come back as 404.
std::optional<Asset> Fixture(std::string_view name) {
  if (name.empty() || name == "index.html")
    return Asset{"index.html", "text/html; charset=utf-8", kPage};
  if (name == "favicon.svg") return Asset{"favicon.svg", "image/svg+xml", "<svg/>"};
  return std::nullopt;
}

// On a failed connect the descriptor is reset, so callers check fd.ok() and get no error code.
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
  // This text has no status line, so Parse gives it Status 0 and every status check fails.
  if (!fd.ok()) return "connect failed";
  (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // The loop ends only when recv returns 0 or an error, so it needs the server to close the
  // connection after its answer.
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
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after "HTTP/1.1 ", and atoi stops at the
  // next space. A reply of 12 characters or fewer keeps Status 0.
  if (raw.size() > 12) a.Status = std::atoi(raw.c_str() + 9);
  size_t end = raw.find("\r\n\r\n");
  // When no blank line is found, substr(0, npos) keeps the whole reply as Head and Body stays
  // empty.
  a.Head = raw.substr(0, end);
  if (end != std::string::npos) a.Body = raw.substr(end + 4);
  return a;
}

// Each test gets a fresh server with small limits (MaxBody 1024, MaxRequests 4, MaxStreams 2),
// which the oversize, event stream and flood tests go past.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Version = "0.5.10";
    app_.InitialTab = "general";
    // Counts itself in waiting_ and blocks while hold_ is set, which lets the flood test hold
    // calls inside the server. It always fails; the tests expect the page to see that failure as
    // service_down.
    app_.ReadStatus = [this]() -> base::Result<status::Snapshot> {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      --waiting_;
      return base::Fail(base::Error("no status"));
    };
    // server_ must exist before Startup below, because the Emit callback given there forwards to
    // it.
    auto s = BrowserServer::Start(
        app_,
        {.Page = Fixture, .Token = kToken, .MaxBody = 1024, .MaxRequests = 4, .MaxStreams = 2});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    port_ = server_->Port();
    // Routes App events, such as select-tab from SecondInstance, to every open event stream.
    app_.Startup(base::Context::Background(),
                 {.Emit = [this](const std::string& e, const boost::json::array& a) {
                   server_->Emit(e, a);
                 }});
  }

  // hold_ is cleared and the waiters woken before the server is destroyed, so a ReadStatus call
  // still blocked can return and its connection can end.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
    server_.reset();
  }

  // The Host value that passes. localhost with this port also passes; a missing port, another port
  // or another name gives 403.
  std::string Host() const { return fmt::format("127.0.0.1:{}", port_); }

  // An empty host_header means the server's own Host().
  Answer get(const std::string& path, const std::string& host_header = "") {
    return Parse(RoundTrip(port_, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path,
                                              host_header.empty() ? Host() : host_header)));
  }
  // `extra` goes between Host and Content-Length and must end in "\r\n" itself.
  Answer Post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return Parse(RoundTrip(
        port_, fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n\r\n{}", path,
                           Host(), extra, body.size(), body)));
  }
  std::string Base() const { return fmt::format("/{}/", kToken); }

  App app_;
  std::unique_ptr<BrowserServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;  // guarded by mu_: AgentStatus waits while set
  // The number of ReadStatus calls blocked right now; the flood test waits until it reaches 4.
  int waiting_ = 0;    // guarded by mu_
};

TEST_F(BrowserTest, ServesThePageWithTheBridgeBeforeItsScripts) {
  EXPECT_EQ(server_->URL(), fmt::format("http://127.0.0.1:{}/{}/", port_, kToken));
  // The "?x=1" path shows that a query string does not change which file is served.
  for (const std::string& path : {Base(), Base() + "index.html", Base() + "?x=1"}) {
    SCOPED_TRACE(path);
    auto a = get(path);
    EXPECT_EQ(a.Status, 200);
    EXPECT_THAT(a.Head, HasSubstr("Content-Type: text/html; charset=utf-8"));
    EXPECT_THAT(a.Head, HasSubstr("Cache-Control: no-store"));
    size_t bridge = a.Body.find("Object.defineProperty(window, 'velpadro'");
    size_t page = a.Body.find("window.pageSawBridge");
    ASSERT_NE(bridge, std::string::npos);
    EXPECT_LT(bridge, page);
    // The page also embeds its own base path, "/<token>/", as a JSON string.
    EXPECT_THAT(a.Body, HasSubstr(fmt::format("\"/{}/\"", kToken)));
  }
  auto icon = get(Base() + "favicon.svg");
  EXPECT_EQ(icon.Status, 200);
  EXPECT_THAT(icon.Head, HasSubstr("Content-Type: image/svg+xml"));
  EXPECT_EQ(icon.Body, "<svg/>");
}

// Each path must give 404 with an empty body: no token, another token, no trailing slash, a
// 31-character prefix, one character too many, an unknown file, and a "../" path that would lead
// back to the base.
TEST_F(BrowserTest, WithoutTheTokenEverythingIsNotFound) {
  const std::string other = "fedcba9876543210fedcba9876543210";
  for (const std::string& path :
       {std::string("/"), std::string("/index.html"), "/" + other + "/", "/" + other + "/events",
        "/" + std::string(kToken), "/" + std::string(kToken).substr(0, 31) + "/",
        "/" + std::string(kToken) + "x/", Base() + "other.js", Base() + "../" + kToken + "/"}) {
    SCOPED_TRACE(path);
    auto a = get(path);
    EXPECT_EQ(a.Status, 404);
    EXPECT_EQ(a.Body, "");
  }
  // Calls under a wrong token are also 404 with nothing in the body.
  auto call = Post("/" + other + "/call/AgentVersion", "[]");
  EXPECT_EQ(call.Status, 404);
  EXPECT_EQ(call.Body, "");
}

TEST_F(BrowserTest, ForeignHostOrOriginIsForbidden) {
  struct Case {
    std::string Name;
    std::string Request;
    int Want;
  };
  const std::string call = Base() + "call/AgentVersion";
  // Builds a POST whose body is exactly "[]" (Content-Length 2), with the given Host line and
  // extra headers.
  auto req = [&](std::string host_line, std::string extra) {
    return fmt::format("POST {} HTTP/1.1\r\n{}{}Content-Length: 2\r\n\r\n[]", call, host_line,
                       extra);
  };
  const std::vector<Case> cases = {
      {"own host", req("Host: " + Host() + "\r\n", ""), 200},
      {"localhost", req(fmt::format("Host: localhost:{}\r\n", port_), ""), 200},
      {"rebound name", req(fmt::format("Host: evil.example:{}\r\n", port_), ""), 403},
      {"other port", req("Host: 127.0.0.1:1\r\n", ""), 403},
      {"no port", req("Host: 127.0.0.1\r\n", ""), 403},
      {"own origin", req("Host: " + Host() + "\r\n", "Origin: http://" + Host() + "\r\n"), 200},
      {"foreign origin", req("Host: " + Host() + "\r\n", "Origin: https://shop.example\r\n"), 403},
      {"null origin", req("Host: " + Host() + "\r\n", "Origin: null\r\n"), 403},
      {"empty origin", req("Host: " + Host() + "\r\n", "Origin: \r\n"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Parse(RoundTrip(port_, c.Request)).Status, c.Want);
  }
  // The page itself is refused on a foreign host too.
  EXPECT_EQ(get(Base(), "evil.example").Status, 403);
}

TEST_F(BrowserTest, CallsAnswerTheResultOrTheErrorText) {
  auto v = Post(Base() + "call/AgentVersion", "[]");
  EXPECT_EQ(v.Status, 200);
  EXPECT_EQ(v.Body, "\"0.5.10\"");
  // An empty body counts as no arguments.
  auto empty = Post(Base() + "call/StartTab", "");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "\"general\"");

  struct Case {
    std::string Path, Body;
    int Status;
    std::string WantBody;
  };
  // AgentStatus fails because ReadStatus always fails. A number where a string is wanted, an
  // object in place of an array, or text that is not JSON all give invalid_arguments. An unknown,
  // empty or wrongly cased method gives 404 with no body.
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
    auto a = Post(Base() + c.Path, c.Body);
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Body, c.WantBody);
  }
  // A method is only reached by POST.
  EXPECT_EQ(get(Base() + "call/AgentVersion").Status, 404);
}

TEST_F(BrowserTest, OversizedBodiesAreRefused) {
  // The body is about 2004 bytes, more than MaxBody (1024).
  auto a = Post(Base() + "call/RenameComputer", "[\"" + std::string(2000, 'x') + "\"]");
  EXPECT_EQ(a.Status, 413);
  // Announced larger than the limit, never sent.
  auto b = Parse(RoundTrip(
      port_,
      fmt::format("POST {}call/Load HTTP/1.1\r\nHost: {}\r\nContent-Length: 99999999\r\n\r\n",
                  Base(), Host())));
  // The announced length alone is enough for a refusal; without it the server would wait for bytes
  // that never come.
  EXPECT_EQ(b.Status, 413);
}

TEST_F(BrowserTest, EventStreamCarriesSelectTab) {
  base::Fd fd = Dial(port_);
  ASSERT_TRUE(fd.ok());
  std::string req = fmt::format("GET {}events HTTP/1.1\r\nHost: {}\r\n\r\n", Base(), Host());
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

  // The "-tab queue" and "--tab=general" forms both give an event. The bare call gives none, so
  // exactly two events arrive, in order.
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
  // Once `second` is counted, both of the MaxStreams slots are taken, so a third request for the
  // stream gets 503. The connection is then closed, which lets RoundTrip return.
  EXPECT_EQ(Parse(RoundTrip(port_, req)).Status, 503);
}

TEST_F(BrowserTest, AFloodOfCallsIsTurnedAwayNotGivenThreads) {
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Four calls (the limit) wait inside AgentStatus.
  std::vector<std::thread> callers;
  std::vector<int> statuses(4);
  // Each caller blocks in ReadStatus while hold_ is set, so each one keeps one of the four request
  // slots.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] { statuses[i] = Post(Base() + "call/AgentStatus", "[]").Status; });
  {
    std::unique_lock lock(mu_);
    // Waits until all four calls are inside the server, so every slot is surely taken before the
    // fifth call.
    cv_.wait(lock, [&] { return waiting_ == 4; });
  }
  // The fifth call is refused at once with 503 rather than queued behind the others.
  EXPECT_EQ(Post(Base() + "call/AgentVersion", "[]").Status, 503);
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  for (auto& t : callers) t.join();
  for (int s : statuses) EXPECT_EQ(s, 400);  // service_down, each answered
  // Room again once they are done.
  EXPECT_EQ(Post(Base() + "call/AgentVersion", "[]").Status, 200);
}

// Two calls must give different values, each 32 characters from 0-9 and a-f.
TEST(RandomTokenTest, ThirtyTwoLowerHexCharactersEachTime) {
  auto a = RandomToken(), b = RandomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace settingsui
