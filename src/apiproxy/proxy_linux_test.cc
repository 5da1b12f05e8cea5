/*
 * Runs the Linux API socket end to end. Each ProxyTest starts a local HTTP server that plays the
 * app, points proxy_ at it, and runs Serve on the fixture's thread over a socket in a scratch
 * folder. Calls go in through the window's Transport or through raw sockets. Serve takes proxy_ by
 * value, so handler and proxy_ changes must come before StartServing. A test that serves a second
 * time cancels and joins first, then makes a fresh agent_ child and removes the socket file. The
 * Transport tests check retrying and giving up against a listener whose backlog is full.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "apiproxy/proxy.h"
#include "apiproxy/transport.h"
#include "appapi/pairing.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "net/unixserver.h"
#include "nettest/httpserver.h"
#include "nettest/listener.h"

namespace apiproxy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kServiceToken[] = "service-token-0123456789";

// Returns a connected descriptor that the caller closes, or -1. The path is copied without its
// terminator, so it must be shorter than sun_path; the zeroed sa supplies the final NUL.
int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes.
std::string ReadToEnd(int fd) {
  // Stops at end of file and also at any read error, so a reset connection yields whatever arrived
  // before it.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket sits in a "run" subfolder of the scratch folder.
    socket_ = dir_ + "/run/api.sock";
    auto s = nettest::HttpServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    app_ = std::move(*s);
    // The body echoes the target, so a test can see which path and query reached the app.
    // X-Internal is not among the headers the proxy passes back, so a caller must never see it.
    app_->SetHandler([](const net::ServerRequest& req) {
      net::ServerResponse r;
      r.Status = 200;
      r.Headers = {{"Content-Type", "application/json"},
                   {"X-Velpadro-Order", "%231001"},
                   {"X-Internal", "secret"}};
      r.Body = R"({"seen":")" + req.Target + R"("})";
      return r;
    });
    // The trailing slash exercises the proxy's trimming of BaseURL. Without that trimming,
    // forwarded URLs would begin with "//agent".
    proxy_.BaseURL = app_->URL() + "/";
    proxy_.Token = kServiceToken;
    // The log goes to a memory sink, so tests can search what was logged, and check that the token
    // never was.
    proxy_.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{log_}));
  }
  // Serving stops before the app server goes away, so no forwarded call is still in flight against
  // a destroyed server.
  void TearDown() override {
    agent_->Cancel();
    if (server_.joinable()) server_.join();
    app_.reset();
  }

  // The promise is fulfilled exactly once: by the listening callback, or after Serve returns if it
  // never listened. That way the wait below cannot hang, and `told` prevents a second set_value.
  void StartServing() {
    ended_ = false;
    std::promise<void> ready;
    auto listening = ready.get_future();
    server_ = std::thread([this, ready = std::move(ready)]() mutable {
      bool told = false;
      served_ = Serve(agent_, proxy_, socket_, [&] {
        told = true;
        ready.set_value();
      });
      ended_ = true;
      if (!told) ready.set_value();
    });
    // Waits for the server to listen (a stale socket file refuses), or to
    // give up.
    listening.wait();
    // ended_ is true only when Serve gave up before listening. served_ was written before that, so
    // its error can be read here.
    ASSERT_FALSE(ended_) << served_.error().Message();
  }

  // The answer limit of 64 MiB sits above kMaxAnswerBody (32 MiB), so only the proxy's own limit
  // can cut an answer.
  base::Result<net::HttpResponse> Call(const std::string& method, const std::string& target,
                                       std::string body = "", net::Headers headers = {}) {
    net::HttpRequest req{method, std::string(kServiceBaseURL) + target, std::move(headers),
                         std::move(body)};
    return Transport{socket_, {}}.RoundTrip(base::Context::Background(), req, 64 << 20);
  }

  // Built as the settings window builds its client: the service's base URL, no token, and the
  // socket transport with a 90 s limit.
  appapi::Client WindowClient() const {
    return appapi::Client{kServiceBaseURL, "",
                          Transport{socket_, std::chrono::milliseconds(90000)}.Func()};
  }

  // Members are initialised in declaration order, so scratch_ must come before dir_, which reads
  // its path.
  base::ScopedTempDir scratch_{"vp-proxy-"};
  std::string dir_ = scratch_.Path(), socket_;
  std::unique_ptr<nettest::HttpServer> app_;
  Proxy proxy_;
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  // A child context, so that cancelling it stops only this server.
  base::ContextPtr agent_ = base::Context::Background()->Child();
  std::thread server_;
  std::atomic<bool> ended_{false};
  base::Status served_;
};

TEST_F(ProxyTest, AllowedRoutesAreForwardedAndOthersRefused) {
  StartServing();
  struct Case {
    std::string Method, Target;
    int Status;
    std::string AppTarget;  // empty: the app must not be asked
  };
  // "?x=1" reaches the app without its query, because only the escaped path is forwarded. "a%2Fb"
  // stays escaped and counts as one segment for [^/]+. "get" is refused because methods are
  // compared exactly. "%2e%2E" decodes to "..", a dot segment, so it is refused.
  const Case cases[] = {
      {"GET", "/agent/api/documents", 200, "/agent/api/documents"},
      {"GET", "/agent/api/documents?x=1", 200, "/agent/api/documents"},
      {"PUT", "/agent/api/computer", 200, "/agent/api/computer"},
      {"PUT", "/agent/api/documents/slip/printer", 200, "/agent/api/documents/slip/printer"},
      {"PUT", "/agent/api/documents/a%2Fb/printer", 200, "/agent/api/documents/a%2Fb/printer"},
      {"POST", "/agent/api/documents/slip/test-print", 200, "/agent/api/documents/slip/test-print"},
      {"DELETE", "/agent/api/computer", 403, ""},
      {"GET", "/agent/api/computer", 403, ""},
      {"POST", "/agent/api/pair", 403, ""},
      {"get", "/agent/api/documents", 403, ""},
      {"GET", "/agent/api/documents/", 403, ""},
      {"PUT", "/agent/api/documents/a/b/printer", 403, ""},
      {"PUT", "/agent/api/documents//printer", 403, ""},
      {"PUT", "/agent/api/documents/../printer", 403, ""},
      {"PUT", "/agent/api/documents/%2e%2E/printer", 403, ""},
      {"POST", "/local/pair", 403, ""},  // no pairing function given
  };
  for (const Case& c : cases) {
    // Counting before each call ties every check to that call's own requests.
    size_t before = app_->Requests().size();
    auto resp = Call(c.Method, c.Target, c.Method == "GET" ? "" : "{}");
    ASSERT_TRUE(resp) << c.Method << " " << c.Target << ": " << resp.error().Message();
    EXPECT_EQ(resp->Status, c.Status) << c.Method << " " << c.Target;
    auto reqs = app_->Requests();
    if (c.AppTarget.empty()) {
      EXPECT_EQ(resp->Body, R"({"error":"not_allowed"})") << c.Target;
      EXPECT_EQ(resp->Header("Content-Type"), "application/json");
      EXPECT_EQ(reqs.size(), before) << c.Method << " " << c.Target << " reached the app";
    } else {
      ASSERT_EQ(reqs.size(), before + 1) << c.Target;
      EXPECT_EQ(reqs.back().Method, c.Method);
      EXPECT_EQ(reqs.back().Target, c.AppTarget);
      EXPECT_EQ(reqs.back().Header("Authorization"), std::string("Bearer ") + kServiceToken);
    }
  }
  // A refusal is logged with the method, the escaped path and the peer read from the socket. The
  // uid expected below is the test's own, since the test process is the peer.
  EXPECT_THAT(
      log_->Contents(),
      HasSubstr(
          R"(msg="A call on the API socket was refused" method=DELETE path=/agent/api/computer pid=)"));
  EXPECT_THAT(log_->Contents(), HasSubstr(" uid=" + std::to_string(getuid())));
  EXPECT_EQ(log_->Contents().find(kServiceToken), std::string::npos);
}

// Only Content-Type and the computer-name header go to the app, and the caller's Authorization is
// replaced by the service token. On the way back, only Content-Type and the order header pass.
TEST_F(ProxyTest, HeadersAreFilteredBothWays) {
  StartServing();
  auto resp = Call("PUT", "/agent/api/computer", R"({"name":"x"})",
                   {{"Authorization", "Bearer window-token"},
                    {"X-Velpadro-Protocol", "1"},
                    {"X-Velpadro-Computer-Name", "pc-1"},
                    {"Content-Type", "application/json"},
                    {"Cookie", "a=b"}});
  ASSERT_TRUE(resp) << resp.error().Message();
  auto seen = app_->Requests().back();
  EXPECT_EQ(seen.Header("Authorization"), std::string("Bearer ") + kServiceToken);
  EXPECT_EQ(seen.Header("X-Velpadro-Protocol"), "");
  EXPECT_EQ(seen.Header("Cookie"), "");
  EXPECT_EQ(seen.Header("X-Velpadro-Computer-Name"), "pc-1");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Body, R"({"name":"x"})");

  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  EXPECT_EQ(resp->Header("X-Velpadro-Order"), "%231001");
  EXPECT_EQ(resp->Header("X-Internal"), "");
  // Each connection carries one exchange, and the answer announces that the connection closes.
  EXPECT_EQ(resp->Header("Connection"), "close");
}

TEST_F(ProxyTest, RequestBodyLimit) {
  StartServing();
  // 65536 bytes is exactly kMaxRequestBody and is forwarded. 65537 bytes fails while the request
  // is read, so ServeStream answers 413 and the app is never asked.
  auto exact = Call("PUT", "/agent/api/computer", std::string(65536, 'a'));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->Status, 200);
  EXPECT_EQ(app_->Requests().back().Body.size(), 65536u);

  size_t before = app_->Requests().size();
  auto over = Call("PUT", "/agent/api/computer", std::string(65537, 'a'));
  ASSERT_TRUE(over) << over.error().Message();
  EXPECT_EQ(over->Status, 413);
  EXPECT_EQ(over->Body, R"({"error":"too_large"})");
  EXPECT_EQ(app_->Requests().size(), before);
}

TEST_F(ProxyTest, AppAnswersPassThroughAndFailuresBecomeNetwork) {
  app_->SetHandler([](const net::ServerRequest&) {
    net::ServerResponse r;
    r.Status = 422;
    r.Headers = {{"Content-Type", "application/json"}};
    r.Body = R"({"error":"template_error","line":12})";
    return r;
  });
  StartServing();
  auto page = WindowClient().TestPDF(base::Context::Background(), "slip", printing::Paper{});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Status, 422);
  EXPECT_EQ(appapi::WindowCode(page.error()), "template_error:12");

  // The app server is gone: nothing listens at its address.
  agent_->Cancel();
  server_.join();
  // A port where nothing listens. The forwarding client fails to connect, and the proxy answers
  // 502 "network".
  auto gone = nettest::ClosedPort::Take();
  ASSERT_TRUE(gone) << gone.error().Message();
  agent_ = base::Context::Background()->Child();
  proxy_.BaseURL = gone->URL() + "/";
  fs::remove(socket_);
  StartServing();
  auto resp = Call("GET", "/agent/api/documents");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 502);
  EXPECT_EQ(resp->Body, R"({"error":"network"})");
  auto docs = WindowClient().Documents(base::Context::Background());
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().Code, "network");
  EXPECT_EQ(docs.error().Status, 502);
}

TEST_F(ProxyTest, AHangingOrGarbledAppIsNetwork) {
  // The app takes longer than the forwarding time limit.
  // The handler keeps the server's context, not the fixture's pointer,
  // which TearDown resets while the handler may still sleep.
  app_->SetHandler([ctx = app_->Ctx()](const net::ServerRequest&) {
    ctx->Sleep(std::chrono::seconds(30));
    return net::ServerResponse{};
  });
  // With a 300 ms client limit, the 30 s sleep ends as a client failure, which the proxy answers
  // with 502.
  proxy_.HTTP = appapi::HttpClient(std::chrono::milliseconds(300));
  StartServing();
  auto hung = Call("GET", "/agent/api/documents");
  ASSERT_TRUE(hung) << hung.error().Message();
  EXPECT_EQ(hung->Status, 502);
  EXPECT_EQ(hung->Body, R"({"error":"network"})");
  agent_->Cancel();
  server_.join();

  // Something that is not an HTTP server answers.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen(lfd, 4);
  // Reads the forwarded request, answers with a line that is not HTTP, and hangs up. The proxy's
  // client must report this as a failure.
  std::thread garbler([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[1024];
    [[maybe_unused]] ssize_t n = read(fd, buf, sizeof buf);
    std::string junk = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
    n = write(fd, junk.data(), junk.size());
    close(fd);
  });
  agent_ = base::Context::Background()->Child();
  proxy_.BaseURL = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  fs::remove(socket_);
  StartServing();
  auto garbled = Call("GET", "/agent/api/documents");
  // The garbler is joined before lfd is closed, because its accept uses lfd.
  garbler.join();
  close(lfd);
  ASSERT_TRUE(garbled) << garbled.error().Message();
  EXPECT_EQ(garbled->Status, 502);
  EXPECT_EQ(garbled->Body, R"({"error":"network"})");
}

// A body without "code" still pairs, with an empty code, as the recorded codes show. An array, or
// a code that is not a string, gives 400 invalid_json. Pair's answer code becomes the error body.
TEST_F(ProxyTest, LocalPairing) {
  std::vector<std::string> codes;
  std::mutex mu;
  proxy_.Pair = [&](const base::ContextPtr&, const std::string& code) -> appapi::PairAnswer {
    // Pair may run on different connection threads, so the recorded codes are guarded.
    std::lock_guard lock(mu);
    codes.push_back(code);
    if (code == "USED") return {409, "pair_code_used"};
    return {200, ""};
  };
  StartServing();
  struct Case {
    std::string Body;
    int Status;
    std::string Answer;
  };
  const Case cases[] = {
      {R"({"code":"AB12"})", 200, R"({"paired":true})"},
      {"{}", 200, R"({"paired":true})"},
      {R"({"code":"USED"})", 409, R"({"error":"pair_code_used"})"},
      {"not json", 400, R"({"error":"invalid_json"})"},
      {R"(["AB12"])", 400, R"({"error":"invalid_json"})"},
      {R"({"code":12})", 400, R"({"error":"invalid_json"})"},
  };
  for (const Case& c : cases) {
    auto resp = Call("POST", "/local/pair", c.Body);
    ASSERT_TRUE(resp) << c.Body;
    EXPECT_EQ(resp->Status, c.Status) << c.Body;
    EXPECT_EQ(resp->Body, c.Answer) << c.Body;
    EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  }
  EXPECT_THAT(codes, ::testing::ElementsAre("AB12", "", "USED"));
  EXPECT_TRUE(app_->Requests().empty());
}

TEST_F(ProxyTest, BadClientsGetNoAnswerAndHoldNothing) {
  // A 300 ms read limit lets the silent caller below be dropped quickly. The socket file must be
  // mode 0666 so that any session can connect.
  proxy_.ReadTimeout = std::chrono::milliseconds(300);
  StartServing();
  struct stat st {};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Not HTTP.
  int garbage = ConnectTo(socket_);
  ASSERT_GE(garbage, 0);
  std::string junk = "\x16\x03\x01 hello there\r\n\r\n";
  ASSERT_EQ(write(garbage, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  // A request that cannot be read gets no answer at all: the server closes, and nothing has been
  // sent.
  EXPECT_EQ(ReadToEnd(garbage), "");
  close(garbage);

  // Connects and sends nothing: the server hangs up on its own.
  int silent = ConnectTo(socket_);
  ASSERT_GE(silent, 0);
  // A 20 s receive limit keeps the test from hanging if the server never hangs up. In that case
  // read would return -1 instead of 0.
  timeval guard{20, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char c;
  EXPECT_EQ(read(silent, &c, 1), 0);
  close(silent);

  // The server still answers afterwards.
  auto resp = Call("GET", "/agent/api/documents");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 200);
  // Neither bad caller reached the app; only this call did.
  EXPECT_TRUE(app_->Requests().size() == 1);
}

TEST_F(ProxyTest, ManyConnectionsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;  // guarded by mu
  // `most` records the highest number of calls inside the handler at once. Each call waits up to
  // 60 s for it to pass 1, which happens only when calls are served in parallel.
  app_->SetHandler([&](const net::ServerRequest&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Held until a second call is inside at the same time; served one after
    // another, the calls would give up here.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return most > 1; });
    --inside;
    net::ServerResponse r;
    r.Body = "{}";
    return r;
  });
  StartServing();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // Eight concurrent callers; every one must get 200.
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      if (auto r = Call("GET", "/agent/api/documents"); r && r->Status == 200) ok++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_GT(most, 1) << "calls were served one after another";
}

// Writes all of `data`, blocking.
void WriteAll(int fd, std::string_view data) {
  // An ASSERT here returns from WriteAll only, so the calling test still continues after a failed
  // write.
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

TEST_F(ProxyTest, AnOversizedBodySentWholeStillGetsItsAnswer) {
  StartServing();
  int fd = ConnectTo(socket_);
  ASSERT_GE(fd, 0);
  // The caller sends the header, and the body whole even though the answer
  // has already come.
  WriteAll(fd, "PUT /agent/api/computer HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n");
  pollfd answered{fd, POLLIN, 0};
  ASSERT_EQ(poll(&answered, 1, -1), 1);
  WriteAll(fd, std::string(65537, 'a'));
  std::string answer = ReadToEnd(fd);
  close(fd);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(answer, HasSubstr(R"({"error":"too_large"})"));
  EXPECT_TRUE(app_->Requests().empty());
}

TEST_F(ProxyTest, NoRequestOrACutOffOneGetsNoAnswerAndNoRefusal) {
  StartServing();
  // No bytes, a cut request line, headers without the closing blank line, and a body of 4 bytes
  // out of a declared 10. None of these is answered, logged or forwarded.
  const std::string cases[] = {
      "",
      "GET /agent/api/docu",
      "GET /agent/api/documents HTTP/1.1\r\nHost: x\r\n",
      "PUT /agent/api/computer HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"",
  };
  for (const std::string& sent : cases) {
    int fd = ConnectTo(socket_);
    ASSERT_GE(fd, 0);
    WriteAll(fd, sent);
    // Closing the write side gives the server end of file instead of waiting for its read limit.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadToEnd(fd), "") << base::Quote(sent);
    close(fd);
  }
  EXPECT_EQ(log_->Contents(), "");
  EXPECT_TRUE(app_->Requests().empty());
}

TEST_F(ProxyTest, TheAppsRedirectGoesBackUnfollowed) {
  // Where a redirect would lead: another port of the same host.
  auto elsewhere = nettest::HttpServer::Start();
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  const std::string target = (*elsewhere)->URL() + "/collect";
  // The 302 and its Location go back to the caller unfollowed. The other server must never be
  // asked, because the token would travel with the call.
  app_->SetHandler([target](const net::ServerRequest&) {
    net::ServerResponse r;
    r.Status = 302;
    r.Headers = {{"Location", target}, {"Content-Type", "text/plain"}};
    r.Body = "moved";
    return r;
  });
  StartServing();
  for (const char* method : {"GET", "PUT"}) {
    auto resp =
        Call(method, method == std::string("GET") ? "/agent/api/documents" : "/agent/api/computer");
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Status, 302);
    EXPECT_EQ(resp->Header("Location"), target);
    EXPECT_EQ(resp->Body, "moved");
  }
  EXPECT_EQ(app_->Requests().size(), 2u);
  EXPECT_TRUE((*elsewhere)->Requests().empty()) << "the redirect was followed";
}

TEST_F(ProxyTest, StaleSocketReplacedOtherFilesKept) {
  fs::create_directories(fs::path(socket_).parent_path());
  {
    // Bound, then closed without listening, the file stays as a socket nobody accepts on, so
    // connecting fails, as the ASSERT confirms. Serve must replace it.
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, socket_.data(), socket_.size());
    ASSERT_EQ(bind(old, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(old);
  }
  ASSERT_LT(ConnectTo(socket_), 0);
  StartServing();
  auto resp = Call("GET", "/agent/api/documents");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  agent_->Cancel();
  server_.join();

  // A regular file or a FIFO at the path is not a socket. Serve then fails with "api socket: ...
  // is not a socket" and leaves the file as it was.
  for (bool fifo : {false, true}) {
    fs::remove(socket_);
    if (fifo) {
      ASSERT_EQ(mkfifo(socket_.c_str(), 0600), 0);
    } else {
      std::ofstream(socket_) << "keep me";
    }
    auto st = Serve(base::Context::Background()->Child(), proxy_, socket_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("api socket: "));
    EXPECT_THAT(st.error().Message(), HasSubstr("is not a socket"));
    EXPECT_EQ(fs::is_fifo(socket_), fifo);
    if (!fifo) {
      EXPECT_EQ(*base::ReadFile(socket_), "keep me");
    }
  }
}

TEST_F(ProxyTest, ANewerAgentsSocketIsKeptOnTheWayOut) {
  StartServing();
  // A newer agent took the path over while this one still ran.
  ASSERT_EQ(unlink(socket_.c_str()), 0);
  int newer = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socket_.data(), socket_.size());
  ASSERT_EQ(bind(newer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(newer);
  agent_->Cancel();
  server_.join();
  EXPECT_TRUE(served_);
  EXPECT_TRUE(fs::exists(socket_)) << "the newer agent's socket was removed";
}

// Counts entries in /proc/self/fd, including the iterator's own descriptor, which cancels out in
// the differences taken below.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

TEST_F(ProxyTest, AFloodOfIdleCallersLeavesDescriptorsForTheAgent) {
  // A service's default soft limit, which 1100 idle callers used to exhaust;
  // the agent raises it at start.
  rlimit lim{};
  // Sets the soft limit to 1024. RaiseOpenFileLimit must lift it to the hard limit and return the
  // new value, and it needs a hard limit of at least 4096 for the callers.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_max, 4096u) << "the test needs room for its own callers";
  lim.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto raised = net::RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(*raised, static_cast<long>(lim.rlim_max));

  StartServing();
  const int before = OpenDescriptors();
  std::vector<base::Fd> idle;
  int refused = 0;
  // Each caller tries until the socket has stayed full for a while: a server
  // that accepts everything takes them all.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socket_.data(), socket_.size());
  // Up to 1100 non-blocking callers, stopping at the first refusal. A caller is refused when its
  // connect sees EAGAIN 1001 times, 100 µs apart, which means the backlog stayed full.
  for (int i = 0; i < 1100 && refused == 0; i++) {
    for (int attempt = 0;; attempt++) {
      base::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        idle.push_back(std::move(fd));
        break;
      }
      ASSERT_EQ(errno, EAGAIN) << strerror(errno);
      if (attempt == 1000) {
        refused++;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  EXPECT_GT(refused, 0);
  // With kMaxConnections 32 and kBacklog 64, at most 97 callers get in, served or queued.
  EXPECT_LE(idle.size(), static_cast<size_t>(kMaxConnections + kBacklog + 1));
  // Whatever the number of callers, the socket holds no more than its cap
  // of connections (and a descriptor or two of its own).
  EXPECT_LE(OpenDescriptors() - before - static_cast<int>(idle.size()), kMaxConnections + 2);
  // The agent's own work still gets descriptors.
  std::vector<base::Fd> own;
  // With the socket capped, 512 more descriptors still open under the raised limit.
  for (int i = 0; i < 512; i++) {
    own.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own.back().ok()) << "descriptor " << i << ": " << strerror(errno);
  }
  // Once the idle callers leave, calls are served again.
  idle.clear();
  auto resp = Call("GET", "/agent/api/documents");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
}

// Cancelling the agent ends Serve without error, and Serve removes the socket file it made.
TEST_F(ProxyTest, ServeEndsWithTheAgent) {
  StartServing();
  agent_->Cancel();
  server_.join();
  EXPECT_TRUE(served_);
  EXPECT_FALSE(fs::exists(socket_));
}

TEST(Transport, AMissingSocketIsServiceDown) {
  // The folder does not exist, so connecting fails. The transport reports kErrServiceDown, which
  // the window client shows as code "service_down" with status 0.
  std::string path = (fs::temp_directory_path() / "vp-no-such-dir" / "api.sock").string();
  auto resp = Transport{path, {}}.RoundTrip(
      base::Context::Background(),
      net::HttpRequest{"GET", std::string(kServiceBaseURL) + "/x", {}, ""}, 1024);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(appapi::kErrServiceDown));
  EXPECT_THAT(resp.error().Message(),
              ::testing::StartsWith("the Velpadro service does not answer: "));

  appapi::Client window{kServiceBaseURL, "", Transport{path, {}}.Func()};
  auto docs = window.Documents(base::Context::Background());
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().Code, "service_down");
  EXPECT_EQ(docs.error().Status, 0);
  EXPECT_EQ(appapi::WindowCode(docs.error()), "service_down");
}

// A listener whose backlog is full: connecting fails with EAGAIN until a
// slot frees up.
class BusySocket {
 public:
  // Listens with a backlog of 0 and connects up to 16 non-blocking fillers until one gets EAGAIN;
  // only then does Full() hold. Nothing ever accepts on lfd_ here.
  explicit BusySocket(const std::string& path) : path_(path) {
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(lfd_, 0), 0);
    for (int i = 0; i < 16; i++) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        close(fd);
        full_ = true;
        break;
      }
      fillers_.push_back(fd);
    }
  }
  // Closes whatever fillers remain, the listener, and the socket file.
  ~BusySocket() {
    for (int fd : fillers_) close(fd);
    close(lfd_);
    unlink(path_.c_str());
  }
  bool Full() const { return full_; }
  int Listener() const { return lfd_; }
  // Lets the queued fillers go: they hang up, and their slots are accepted.
  void DropFillers() {
    // Closed fillers stay queued on the listener. Accepting them yields connections that are
    // already at end of file.
    for (int fd : fillers_) close(fd);
    fillers_.clear();
  }

 private:
  std::string path_;
  int lfd_ = -1;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(Transport, ABusySocketIsTriedAgain) {
  base::ScopedTempDir scratch("vp-busy-");
  const std::string dir = scratch.Path();
  BusySocket busy(dir + "/api.sock");
  ASSERT_TRUE(busy.Full());
  Proxy proxy;
  proxy.Pair = [](const base::ContextPtr&, const std::string&) {
    return appapi::PairAnswer{200, ""};
  };

  // The service frees up after a while and serves whatever is queued.
  std::thread service([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    busy.DropFillers();
    for (int served = 0; served < 8; served++) {
      int fd = accept4(busy.Listener(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      bool last = false;
      {
        auto ctx = base::Context::Background();
        // Fillers hang up at once; the real client gets its answer.
        char peek;
        last = recv(fd, &peek, 1, MSG_PEEK) > 0;
        // ServeConn reads the peer from the socket, and the connection is closed on its way out.
        proxy.ServeConn(ctx, base::Fd(fd));
      }
      if (last) break;
    }
  });
  // As many attempts as a loaded machine may need: the retry is under
  // test, not its count.
  appapi::Client window{kServiceBaseURL, "", Transport{dir + "/api.sock", {}, 1 << 20}.Func()};
  auto st = window.PairThroughService(base::Context::Background(), "AB12");
  service.join();
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(Transport, ASocketBusyForTooLongIsServiceDown) {
  base::ScopedTempDir scratch("vp-busy-");
  const std::string dir = scratch.Path();
  BusySocket busy(dir + "/api.sock");
  ASSERT_TRUE(busy.Full());
  // The backlog stays full throughout, so the transport gives up with kErrServiceDown and keeps
  // EAGAIN as the cause.
  auto resp = Transport{dir + "/api.sock", {}}.RoundTrip(
      base::Context::Background(),
      net::HttpRequest{"GET", std::string(kServiceBaseURL) + "/x", {}, ""}, 1024);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(appapi::kErrServiceDown));
  EXPECT_EQ(resp.error().Errno(), EAGAIN);
}

// Pairing again from the settings window, end to end: the window's client,
// the socket, the service's pairing, the settings file and the restart.
TEST_F(ProxyTest, PairingAgainFromTheWindow) {
  // The settings file starts with the old token. `refused` decides whether pairing from the window
  // may go ahead: while it is false, the answer is 409 already_paired without asking the app.
  // Pairing saves the new token and starts a timer that cancels agent_ with ErrRepaired.
  const std::string config_path = dir_ + "/home/agent.json";
  config::Config cfg{app_->URL(), "old-token-0123456789abc"};
  ASSERT_TRUE(config::Save(config_path, cfg));
  std::atomic<bool> refused{false};
  // The timer thread must have ended before the closures it uses, and before the fixture, go away.
  std::jthread restart_timer;  // joins on every way out of the test
  proxy_.Pair = [&](const base::ContextPtr& ctx, const std::string& code) {
    auto restart = [&] {
      // The timer captures agent_ by value, so it keeps that context even if the fixture's pointer
      // changes.
      restart_timer = std::jthread([agent = agent_] {
        if (agent->Sleep(std::chrono::seconds(1))) agent->Cancel(appapi::ErrRepaired());
      });
    };
    return appapi::PairFromWindow(ctx, config_path, code, refused, proxy_.Log, restart, cfg);
  };
  app_->SetHandler([](const net::ServerRequest& req) {
    net::ServerResponse r;
    r.Headers = {{"Content-Type", "application/json"}};
    r.Body = req.Target == "/agent/api/pair"
                 ? R"({"token":"new-token-0123456789abc","computer":{"name":"Desk"}})"
                 : "{}";
    return r;
  });
  StartServing();

  // The hub still accepts the token.
  auto kept = WindowClient().PairThroughService(base::Context::Background(), "AB12");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Status, 409);
  EXPECT_EQ(kept.error().Code, "already_paired");
  EXPECT_TRUE(app_->Requests().empty());
  EXPECT_FALSE(agent_->Done());

  // The hub refused it: paired, saved, and the agent stops a second later.
  refused = true;
  // The spaces around the code are trimmed before it is sent, as the app's request body shows.
  auto paired = WindowClient().PairThroughService(base::Context::Background(), " AB12 ");
  ASSERT_TRUE(paired) << paired.error().Message();
  EXPECT_EQ(config::Load(config_path)->Token, "new-token-0123456789abc");
  EXPECT_THAT(app_->Requests().back().Body, HasSubstr(R"("code":"AB12")"));
  // The pairing's timer cancels agent_ about a second later. That stops Serve, which ends without
  // error, with kRepaired as the recorded cause.
  agent_->Wait();
  ASSERT_TRUE(agent_->Cause().has_value());
  EXPECT_TRUE(agent_->Cause()->Is(appapi::kRepaired));
  server_.join();
  restart_timer.join();
  EXPECT_TRUE(served_);
}

}  // namespace
}  // namespace apiproxy
