/*
 * Exercises HttpDo and HttpStream against nettest::HttpServer on loopback. The cases cover method,
 * header, body and status passing, the redirect rules, timeout and cancellation, the body limit,
 * TLS verification with a test CA, dial errors and streaming to a sink. Each test installs its own
 * handler, and the server records the requests it receives so the tests can check what was sent.
 */
#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/scope.h"
#include "net/httpserve.h"
#include "nettest/httpserver.h"
#include "nettest/testca.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A failed start is recorded by EXPECT, but the result is still dereferenced.
std::unique_ptr<nettest::HttpServer> StartServer(const nettest::TestCA* ca = nullptr) {
  auto s = nettest::HttpServer::Start(ca);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return std::move(*s);
}

base::Result<HttpResponse> Do(const HttpRequest& req, HttpOptions opts = {}) {
  return HttpDo(base::Context::Background(), req, opts);
}

TEST(HttpTest, GetAndPostCarryHeadersBodyAndStatus) {
  auto server = StartServer();
  server->SetHandler([](const ServerRequest& r) {
    if (r.Target == "/missing") return ServerResponse{404, {}, "no"};
    return ServerResponse{
        201, {{"X-Echo-Method", r.Method}, {"Content-Type", "text/plain"}}, "got:" + r.Body};
  });

  auto get = Do({"GET", server->URL() + "/api/computer?x=1", {{"Authorization", "Bearer t"}}, ""});
  ASSERT_TRUE(get.has_value()) << get.error().Message();
  EXPECT_EQ(get->Status, 201);
  // Lookup ignores case: the header was sent as X-Echo-Method.
  EXPECT_EQ(get->Header("x-echo-method"), "GET");
  EXPECT_EQ(get->Header("X-Absent"), "");
  EXPECT_EQ(get->Body, "got:");

  std::string json = R"({"code":"123456"})";
  auto post =
      Do({"POST", server->URL() + "/api/pair", {{"Content-Type", "application/json"}}, json});
  ASSERT_TRUE(post.has_value()) << post.error().Message();
  EXPECT_EQ(post->Body, "got:" + json);

  auto missing =
      Do({"GET", server->URL() + "/missing", {}, ""});  // a status is an answer, not an error
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Status, 404);

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, "/api/computer?x=1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
  // The Host header carries host:port from the URL, so the server URL uses 127.0.0.1.
  EXPECT_EQ(reqs[0].Header("Host"), fmt::format("127.0.0.1:{}", server->Port()));
  EXPECT_EQ(reqs[1].Method, "POST");
  EXPECT_EQ(reqs[1].Header("Content-Length"), std::to_string(json.size()));
  EXPECT_EQ(reqs[1].Body, json);
}

TEST(HttpTest, RedirectsAreFollowedAsBrowsersDo) {
  auto server = StartServer();
  const std::string other_host = fmt::format("http://localhost:{}", server->Port());
  server->SetHandler([&](const ServerRequest& r) -> ServerResponse {
    if (r.Target == "/see-other") return {303, {{"Location", "/final"}}, ""};
    if (r.Target == "/temporary") return {307, {{"Location", "final"}}, ""};
    if (r.Target == "/elsewhere") return {302, {{"Location", other_host + "/final"}}, ""};
    if (r.Target == "/loop") return {302, {{"Location", "/loop"}}, ""};
    return {200, {}, r.Method + " " + r.Body + " auth=" + r.Header("Authorization")};
  });
  struct Case {
    std::string Path;
    std::string WantBody;
  };
  std::vector<Case> cases = {
      {"/see-other", "GET  auth=secret"},          // 303: body dropped, becomes GET
      {"/temporary", "POST payload auth=secret"},  // 307: repeated as sent (relative Location)
      {"/elsewhere", "GET  auth="},                // another host: credentials not sent there
  };
  for (const auto& c : cases) {
    // Every case starts as a POST with credentials and a body, so the final echo shows what each
    // redirect kept.
    auto res = Do({"POST", server->URL() + c.Path, {{"Authorization", "secret"}}, "payload"});
    ASSERT_TRUE(res.has_value()) << c.Path << ": " << res.error().Message();
    EXPECT_EQ(res->Status, 200) << c.Path;
    EXPECT_EQ(res->Body, c.WantBody) << c.Path;
  }

  HttpOptions no_follow;
  no_follow.MaxRedirects = 0;
  auto res = Do({"GET", server->URL() + "/see-other", {}, ""}, no_follow);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Status, 303);
  EXPECT_EQ(res->Header("Location"), "/final");

  HttpOptions few;
  few.MaxRedirects = 3;
  // Requests from the cases above are counted first, so only this call's requests are compared.
  size_t before = server->Requests().size();
  res = Do({"GET", server->URL() + "/loop", {}, ""}, few);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("stopped after 3 redirects"));
  EXPECT_EQ(server->Requests().size() - before, 4u);  // the first request and three redirects
}

TEST(HttpTest, TimeLimitAndContextStopAHangingServer) {
  auto server = StartServer();
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  // Each request is counted under mu, then the handler holds the reply for up to 30 s, far longer
  // than either client call waits.
  server->SetHandler([&](const ServerRequest&) {
    {
      std::lock_guard lock(mu);
      ++received;
      cv.notify_all();
    }
    server->Ctx()->Sleep(30s);
    return ServerResponse{200, {}, "late"};
  });
  HttpOptions opts;
  // The 200 ms limit ends the read; the text shows both the timeout and HttpDo's Get "url" prefix.
  opts.Timeout = 200ms;
  auto res = Do({"GET", server->URL() + "/slow", {}, ""}, opts);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("i/o timeout"));
  EXPECT_THAT(res.error().Message(), HasSubstr("Get \"" + server->URL() + "/slow\""));

  auto ctx = base::Context::Background()->Child();
  // Cancelled once the server holds the request: the call is pending.
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    // The count reaches 2 because the timed-out request counted once; the second arrival means the
    // call below is already waiting for its answer.
    cv.wait(lock, [&] { return received == 2; });
    ctx->Cancel();
  });
  // Default options give 30 s, so only the cancellation can end this call in time.
  res = HttpDo(ctx, {"GET", server->URL() + "/slow", {}, ""}, {});
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(base::kCanceled)) << res.error().Message();
}

TEST(HttpTest, AnswerOverTheBodyLimitIsAnError) {
  auto server = StartServer();
  server->SetHandler([](const ServerRequest& r) {
    // 1000 bytes exactly fits a MaxBody of 1000, and one byte more fails.
    return ServerResponse{200, {}, std::string(r.Target == "/big" ? 1001 : 1000, 'x')};
  });
  HttpOptions opts;
  opts.MaxBody = 1000;
  auto ok = Do({"GET", server->URL() + "/fits", {}, ""}, opts);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Body.size(), 1000u);
  auto big = Do({"GET", server->URL() + "/big", {}, ""}, opts);
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().Message(), HasSubstr("larger than 1000 bytes"));
}

TEST(HttpTest, TLSVerifiesTheServer) {
  auto ca = nettest::TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto server = StartServer(ca->get());
  server->SetHandler([](const ServerRequest&) { return ServerResponse{204, {}, ""}; });
  (*ca)->TrustInProcess();

  // The same server behind a certificate from an authority nobody trusts.
  auto plain = StartServer();
  // Requests to this port must fail verification, while the directly served one passes.
  auto stranger = (*ca)->StrangerFront(plain->Port());
  ASSERT_TRUE(stranger.has_value()) << stranger.error().Message();
  auto untrusted =
      Do({"GET", fmt::format("https://localhost:{}/health", (*stranger)->Port()), {}, ""});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("certificate"));

  auto res = Do({"GET", fmt::format("https://localhost:{}/health", server->Port()), {}, ""});
  (*ca)->Untrust();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Status, 204);
}

TEST(HttpTest, DialFailuresSayWhatHappened) {
  auto res = Do({"GET", "http://nonexistent.invalid/health", {}, ""});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("lookup nonexistent.invalid: no such host"));
  // Only http and https targets are accepted, so an ftp URL fails before any dial.
  res = Do({"GET", "ftp://127.0.0.1/", {}, ""});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Message(), HasSubstr("unsupported protocol scheme"));
}

}  // namespace
}  // namespace net

namespace net {
namespace {

TEST(HttpStreamTest, HandsTheFinalBodyToTheSinkOnly) {
  auto s = nettest::HttpServer::Start();
  ASSERT_TRUE(s.has_value());
  auto& server = *s;
  // 3 MiB against 1 MiB read pieces, so the sink must be called more than once.
  const std::string big(3 << 20, 'x');  // several pieces
  server->SetHandler([&](const ServerRequest& r) {
    if (r.Target == "/moved") return ServerResponse{302, {{"Location", "/file"}}, "redirect body"};
    if (r.Target == "/missing") return ServerResponse{404, {}, "not here"};
    return ServerResponse{200, {}, big};
  });
  auto ctx = base::Context::Background();

  std::string got;
  int pieces = 0;
  auto sink = [&](std::string_view p) -> base::Status {
    got.append(p);
    pieces++;
    return base::Ok();
  };
  // /moved answers 302 to /file; only the 200 body reaches the sink, and the returned body stays
  // empty.
  auto res = HttpStream(ctx, {"GET", server->URL() + "/moved", {}, ""}, {}, sink);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "");
  EXPECT_EQ(got, big);  // the redirect's own body is not passed on
  EXPECT_GT(pieces, 1);

  got.clear();
  // A 404 is returned as a response, and its body is never read or passed to the sink.
  res = HttpStream(ctx, {"GET", server->URL() + "/missing", {}, ""}, {}, sink);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Status, 404);
  EXPECT_EQ(got, "");

  // The sink's refusal comes back as it is, not wrapped.
  res = HttpStream(ctx, {"GET", server->URL() + "/file", {}, ""}, {},
                   [](std::string_view) -> base::Status { return base::Failf("enough"); });
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "enough");
}

}  // namespace
}  // namespace net
