/*
 * Tests for the API proxy served on a Windows named pipe, with real pipe clients built from
 * Transport. The fixture runs Serve on its own thread, and the proxy's HTTP hook is replaced by
 * App, which records each forwarded request. The Log hook keeps each record, and both lists sit
 * under mu_ so a test can read them after its call returns. Start blocks until the pipe listens or
 * Serve has returned, and Stop cancels ctx_ and joins, after which TearDown expects the status
 * Serve returned to be true.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "apiproxy/proxy.h"
#include "apiproxy/transport.h"
#include "net/pipe.h"
#include "net/pipeacl_windows_testing.h"

namespace apiproxy {
namespace {

using namespace std::chrono_literals;

constexpr char kServiceToken[] = "service-token-0123456789";
// How long a test waits for an event that must come before it calls the
// case failed (never the measure of anything).
constexpr auto kEventLimit = 30s;

// The process id keeps parallel test processes apart, and the counter keeps successive tests in
// one process apart: in process 4120 the second call gives a name ending in "-4120-1", because the
// post-increment hands out 0 first.
std::string UniqueName() {
  static std::atomic<int> n{0};
  return fmt::format(R"(\\.\pipe\vp-api-test-{}-{})", ::GetCurrentProcessId(), n++);
}

// Every URL starts with kServiceBaseURL, and the proxy rewrites it onto BaseURL; the first test
// checks that the query string is dropped.
net::HttpRequest Request(std::string method, std::string path, net::Headers headers = {},
                         std::string body = "") {
  return {std::move(method), std::string(kServiceBaseURL) + path, std::move(headers),
          std::move(body)};
}

class ApiPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    proxy_.BaseURL = "http://app.example/";
    proxy_.Token = kServiceToken;
    // Every call the proxy forwards goes to App, which ignores the context and the size argument.
    proxy_.HTTP = [this](const base::ContextPtr&, const net::HttpRequest& req, size_t) {
      return App(req);
    };
    proxy_.Log = base::Logger(std::make_shared<base::FuncHandler>([this](const base::Record& r) {
      std::lock_guard l(mu_);
      logged_.push_back(r);
    }));
  }
  void TearDown() override { EXPECT_TRUE(Stop()); }

  void Start() {
    server_ = std::thread([this] {
      // ready_ is set by the listening callback, or after Serve returns if it fails before
      // listening, so the wait below cannot hang on an early failure; ready_ is never reset, so
      // Start runs once per test.
      auto st = Serve(ctx_, proxy_, name_, [this] {
        std::lock_guard l(mu_);
        ready_ = true;
        cv_.notify_all();
      });
      std::lock_guard l(mu_);
      result_ = st;
      ready_ = true;
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  // result_ is read only after the join, so it needs no lock.
  base::Status Stop() {
    ctx_->Cancel();
    if (server_.joinable()) server_.join();
    return result_;
  }

  // The app: records each call and answers 200 with the path, or as
  // `answer` says when set.
  base::Result<net::HttpResponse> App(const net::HttpRequest& req) {
    // answer_ is copied under the lock and called outside it, so an answer that takes mu_ itself,
    // as the concurrency test's does, does not deadlock.
    std::function<base::Result<net::HttpResponse>(const net::HttpRequest&)> answer;
    {
      std::lock_guard l(mu_);
      forwarded_.push_back(req);
      answer = answer_;
    }
    if (answer) return answer(req);
    return net::HttpResponse{200,
                             {{"Content-Type", "application/json"}, {"X-Velpadro-Order", "7"}},
                             R"({"documents":[]})"};
  }

  const std::string name_ = UniqueName();
  base::ContextPtr ctx_ = base::Context::Background()->Child();
  Proxy proxy_;
  std::thread server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;  // guarded by mu_
  base::Status result_;
  std::vector<net::HttpRequest> forwarded_;  // guarded by mu_
  std::vector<base::Record> logged_;         // guarded by mu_
  std::function<base::Result<net::HttpResponse>(const net::HttpRequest&)> answer_;
};

// The caller's Authorization header is replaced by the service token, X-Velpadro-Protocol is
// removed, and the query is dropped, while the app's own headers pass back and Connection: close
// is added.
TEST_F(ApiPipeTest, AnAllowedCallIsForwardedWithTheServicesToken) {
  Start();
  auto resp = Transport{name_}.RoundTrip(
      base::Context::Background(),
      Request("GET", "/agent/api/documents?x=1",
              {{"Authorization", "Bearer window"}, {"X-Velpadro-Protocol", "3"}}),
      1 << 20);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, R"({"documents":[]})");
  EXPECT_EQ(resp->Header("X-Velpadro-Order"), "7");
  EXPECT_EQ(resp->Header("Connection"), "close");
  std::lock_guard l(mu_);
  ASSERT_EQ(forwarded_.size(), 1u);
  EXPECT_EQ(forwarded_[0].Method, "GET");
  EXPECT_EQ(forwarded_[0].URL, "http://app.example/agent/api/documents");
  EXPECT_EQ(net::FindHeader(forwarded_[0].Headers, "Authorization"),
            std::string("Bearer ") + kServiceToken);
  EXPECT_EQ(net::FindHeader(forwarded_[0].Headers, "X-Velpadro-Protocol"), "");
}

// Client and server share this process, so the logged pid is our own; the record has no uid
// because a pipe peer carries only a pid.
TEST_F(ApiPipeTest, AnotherCallIsRefusedAndTheCallersProcessLogged) {
  Start();
  auto resp = Transport{name_}.RoundTrip(base::Context::Background(),
                                         Request("DELETE", "/agent/api/computer"), 1 << 20);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 403);
  EXPECT_EQ(resp->Body, R"({"error":"not_allowed"})");
  std::lock_guard l(mu_);
  EXPECT_TRUE(forwarded_.empty());
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].Msg, "A call on the API pipe was refused");
  std::map<std::string, std::string> attrs;
  for (const auto& a : logged_[0].Attrs) attrs[a.Key] = a.Value;
  EXPECT_EQ(attrs["pid"], std::to_string(::GetCurrentProcessId()));
  EXPECT_EQ(attrs["method"], "DELETE");
  EXPECT_EQ(attrs.count("uid"), 0u);
}

// The call is answered through the Pair hook and never reaches App; the code is taken from the
// JSON body.
TEST_F(ApiPipeTest, LocalPairingIsAnsweredByTheService) {
  std::string code;
  proxy_.Pair = [&](const base::ContextPtr&, const std::string& c) {
    code = c;
    return appapi::PairAnswer{200, ""};
  };
  Start();
  auto resp = Transport{name_}.RoundTrip(
      base::Context::Background(),
      Request("POST", "/local/pair", {{"Content-Type", "application/json"}}, R"({"code":"AB12"})"),
      1 << 20);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, R"({"paired":true})");
  EXPECT_EQ(code, "AB12");
}

TEST_F(ApiPipeTest, SeveralWindowsAreServedAtOnce) {
  // The app holds each call until all of them have reached it: only calls
  // served side by side get there.
  constexpr int kWindows = 4;
  int in_flight = 0;
  // in_flight is guarded by mu_, which App has already released before it calls this. If calls
  // were served one after another, the first would wait the whole kEventLimit, fail, and leave a
  // status other than 200.
  answer_ = [&](const net::HttpRequest&) -> base::Result<net::HttpResponse> {
    std::unique_lock l(mu_);
    in_flight++;
    cv_.notify_all();
    if (!cv_.wait_for(l, kEventLimit, [&] { return in_flight >= kWindows; }))
      return base::Fail(base::Error("not all calls came"));
    return net::HttpResponse{200, {}, "ok"};
  };
  Start();
  std::vector<int> statuses(kWindows);
  {
    // The jthreads join when this block ends, so every status has been written before the check
    // below.
    std::vector<std::jthread> windows;
    for (int i = 0; i < kWindows; i++) {
      windows.emplace_back([&, i] {
        auto resp = Transport{name_}.RoundTrip(base::Context::Background(),
                                               Request("GET", "/agent/api/documents"), 1 << 20);
        statuses[i] = resp ? resp->Status : -1;
      });
    }
  }
  EXPECT_EQ(statuses, std::vector<int>(kWindows, 200));
}

// Start is never called, so no pipe exists and the dial fails at once with a not-exist error that
// also reads as service down. rfind at position 0 checks that the message starts with the given
// prefix.
TEST_F(ApiPipeTest, AStoppedServiceIsServiceDownAtOnce) {
  auto resp = Transport{name_}.RoundTrip(base::Context::Background(),
                                         Request("GET", "/agent/api/documents"), 1 << 20);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(appapi::kErrServiceDown));
  EXPECT_TRUE(resp.error().IsNotExist()) << resp.error().Message();
  EXPECT_EQ(resp.error().Message().rfind("the Velpadro service does not answer: ", 0), 0u)
      << resp.error().Message();
}

TEST_F(ApiPipeTest, ABusyPipeIsTriedAgainThenServiceDown) {
  // A pipe of one instance, taken: every try finds it busy.
  std::atomic<bool> listening{false};
  std::jthread server([&] {
    (void)net::ServePipe(ctx_,
                         {.Name = name_,
                          .Sddl = kPipeSddl,
                          .MaxInstances = 1,
                          .Listening =
                              [&] {
                                listening = true;
                                listening.notify_all();
                              }},
                         [](const base::ContextPtr& c, net::Stream, uint32_t) { c->Wait(); });
  });
  // Blocks until the listening callback changes the flag from false.
  listening.wait(false);
  // holder takes the single instance, and its handler waits on the context, so the pipe stays busy
  // for every later dial.
  auto holder = net::DialPipe(base::Context::Background(), name_);
  ASSERT_TRUE(holder) << holder.error().Message();
  auto resp = Transport{name_, {}, 3}.RoundTrip(base::Context::Background(),
                                                Request("GET", "/agent/api/documents"), 1 << 20);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(appapi::kErrServiceDown));
  EXPECT_NE(resp.error().FindCode(net::kPipeBusyCode), nullptr) << resp.error().Message();
  // Releases the handler and ServePipe so the jthread can join at scope exit.
  ctx_->Cancel();
}

TEST_F(ApiPipeTest, ThePipeCarriesItsAccessList) {
  // Wine does not enforce the list; it keeps it, so it is read back.
  Start();
  // The list read back from the live pipe is compared with one parsed from the expected SDDL.
  auto got = net::testing::PipeDacl(name_);
  ASSERT_TRUE(got) << got.error().Message();
  auto want = net::testing::SddlDacl("D:P(A;;GRGW;;;IU)(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(want);
  EXPECT_EQ(*got, *want);
}

TEST_F(ApiPipeTest, ServeEndsWithTheAgentWhileACallerSendsNothing) {
  Start();
  auto silent = net::DialPipe(base::Context::Background(), name_);
  ASSERT_TRUE(silent) << silent.error().Message();
  // Returns once the waiting instance and the silent caller's read are
  // cancelled; the fixture checks the result.
  ctx_->Cancel();
  // Joins directly so that result_ can be checked here; TearDown's Stop cancels again and returns
  // the same result.
  if (server_.joinable()) server_.join();
  EXPECT_TRUE(result_);
  std::string out;
  // A read of zero bytes means the server closed its end of the silent caller's connection;
  // kEventLimit only bounds the wait.
  auto n = silent->ReadSome(out, 10, net::DeadlineAfter(kEventLimit));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace apiproxy
