/*
 * Tests the connection check: how FailureKind sorts error text into kinds, how ConnectionCheck
 * times its diagnoses and updates the status board, how Checker::Diagnose judges real local
 * servers and a refused port, and the built-in internet probe list. FakeNet plays the HTTP client.
 * It answers by URL, counts calls, and can hold every call until released or until the call's
 * context ends, so tests can read the board while a diagnosis is running. The fixture wires the
 * check to FakeNet, a clock the test moves by hand, a board that starts connected and a logger
 * writing to memory. Fail replays the disconnect hook.
 */
#include "netcheck/netcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "nettest/httpserver.h"
#include "nettest/listener.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;

// The expected kinds show that matching ignores case and that a status-code mention wins over a
// lookup mention: "Status Code 500 and LOOKUP" must come out as "answered", not "dns".
TEST(FailureKindTest, Table) {
  struct {
    const char* Msg;  // null: no error
    std::string Want;
  } cases[] = {
      {nullptr, ""},
      {"cannot reach the app: websocket: bad handshake: unexpected status code 502", "answered"},
      {"cannot reach the app: dial tcp: lookup app.example: no such host", "dns"},
      {"cannot reach the app: dial tcp 10.0.0.1:443: connect: network is unreachable", "network"},
      {"read tcp: use of closed network connection", "network"},
      {"dial tcp: connectex: No connection could be made", "network"},
      {"the hub did not answer a ping in time: no pong", "network"},
      {"Status Code 500 and LOOKUP", "answered"},
      {"cannot reach the app: connection refused", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Msg ? c.Msg : "none");
    std::optional<base::Error> err;
    // The null row leaves err empty, so FailureKind receives a null pointer and must return the
    // empty string.
    if (c.Msg) err = base::Error(c.Msg);
    EXPECT_EQ(FailureKind(err ? &*err : nullptr), c.Want);
  }
}

// Probe answers by address, counted; an address can be made to block until
// released. Addresses not in `answers` fail as a transport error.
class FakeNet {
 public:
  // Each call counts itself and notifies before it waits, so WaitCalls sees a request even while
  // Block holds it. The guard's callback notifies cv_ under mu_. Together with the ctx->Done()
  // term in the predicate, this lets a cancelled context end a held call. Taking the lock first
  // keeps the wake-up from falling between the predicate check and the wait.
  HttpClient Client() {
    return [this](const base::ContextPtr& ctx,
                  const net::HttpRequest& req) -> base::Result<net::HttpResponse> {
      base::OnDoneGuard wake(ctx, [this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      calls_[req.URL]++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !blocked_ || ctx->Done(); });
      auto it = answers_.find(req.URL);
      // A URL with no answer, including one removed by Down, fails with transport-error text. A
      // held call released by cancellation still gets here.
      if (it == answers_.end()) return base::Failf("dial tcp: connect: connection refused");
      net::HttpResponse r;
      r.Status = it->second;
      return r;
    };
  }
  void Answer(const std::string& url, int status) {
    std::lock_guard lock(mu_);
    answers_[url] = status;
  }
  void Down(const std::string& url) {
    std::lock_guard lock(mu_);
    answers_.erase(url);
  }
  // Block(false) releases every held call at once.
  void Block(bool on) {
    std::lock_guard lock(mu_);
    blocked_ = on;
    cv_.notify_all();
  }
  int Calls(const std::string& url) {
    std::lock_guard lock(mu_);
    return calls_[url];
  }
  // Waits until `url` was asked `n` times.
  bool WaitCalls(const std::string& url, int n) {
    std::unique_lock lock(mu_);
    // Gives up after 5 seconds, so a check that never asks cannot hang the test. The return value
    // says whether `n` was reached.
    return cv_.wait_for(lock, 5s, [&] { return calls_[url] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> answers_;
  std::map<std::string, int> calls_;
  bool blocked_ = false;
};

constexpr char kLivez[] = "https://app.example/livez";
constexpr char kProbeA[] = "http://probe-a.example/";
constexpr char kProbeB[] = "http://probe-b.example/";

class ConnectionCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    check_.Checker.Client = net_.Client();
    check_.Checker.Internet = {kProbeA, kProbeB};
    // The check reads clock_, so tests move time by adding to clock_ and never sleep.
    check_.Now = [this] { return clock_; };
    // The board starts connected, so the first Fail is a real change to disconnected.
    board_->Connected();
    log_ = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{sink_}));
  }
  // The hub client's disconnect hook for a plain network failure.
  void Fail(const base::Error& err) {
    // The board learns of the disconnect before the check runs, which is the order the hook uses.
    board_->Disconnected(status::Code(err));
    check_.Run(ctx_, "https://app.example", &err, board_, log_);
  }

  FakeNet net_;
  std::chrono::steady_clock::time_point clock_{std::chrono::hours(1)};
  std::shared_ptr<status::Board> board_ = std::make_shared<status::Board>("1.0.0");
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::Logger log_;
  base::ContextPtr ctx_ = base::Context::Background()->Child();
  ConnectionCheck check_;
};

// Failures of one kind arrive every 2 s for 40 s. A check may start only 15 s or more after the
// last one. Starting at t=0, the times t=2 to t=14 are too soon, and t=16 is the first allowed.
// The next is t=32, and t=38 is 6 s later, so the last counts stay at 3.
TEST_F(ConnectionCheckTest, SteadyFailureIsCheckedEvery15Seconds) {
  net_.Answer(kLivez, 503);
  base::Error err("read tcp 10.0.0.2:51234: wsarecv: connectex: An existing connection was reset");
  std::vector<int> calls;
  for (int i = 0; i < 20; i++) {  // one failure every 2 seconds for 40 seconds
    Fail(err);
    // Waiting after each Fail makes the call count read next final.
    check_.Wait();
    calls.push_back(net_.Calls(kLivez));
    clock_ += 2s;
  }
  // Started at 0 s, 16 s and 32 s.
  std::vector<int> want = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3};
  EXPECT_EQ(calls, want);
  // A livez answer of 503 gives server_error, both on the board and in the log line.
  EXPECT_EQ(board_->Problem(), "server_error");
  EXPECT_NE(sink_->Contents().find("msg=\"Connection check\" result=server_error"),
            std::string::npos)
      << sink_->Contents();
}

TEST_F(ConnectionCheckTest, NewKindClearsFindingAndChecksAtOnce) {
  net_.Answer(kLivez, 200);
  Fail(base::Error("dial tcp: lookup app.example: no such host"));
  check_.Wait();
  EXPECT_EQ(board_->Problem(), "connection_blocked");

  // Two seconds later the failure is of another kind: the old finding goes
  // at once and a new diagnosis starts without waiting 15 seconds.
  clock_ += 2s;
  // For the second kind, livez is down and probe A answers 204 while probe B has no answer. Block
  // holds the calls so the board can be read mid-diagnosis.
  net_.Down(kLivez);
  net_.Answer(kProbeA, 204);
  net_.Block(true);
  Fail(base::Error("read: use of closed network connection"));
  // A second livez call only 2 s after the first shows that a new kind skips the 15 s wait.
  ASSERT_TRUE(net_.WaitCalls(kLivez, 2));
  // Until the diagnosis ends, the board shows the problem set by Disconnected, not yet refined.
  EXPECT_EQ(board_->Problem(), "network");
  EXPECT_FALSE(board_->Refined());
  // Only one diagnosis at a time, even for another change of kind.
  Fail(base::Error("something else"));
  net_.Block(false);
  check_.Wait();
  EXPECT_EQ(net_.Calls(kLivez), 2);
  // With livez down and probe A up, the finding is server_unreachable.
  EXPECT_EQ(board_->Problem(), "server_unreachable");
}

// A finding that arrives after the session came back is logged but leaves the board's empty
// problem alone.
TEST_F(ConnectionCheckTest, LateFindingLeavesLiveSessionAlone) {
  net_.Block(true);
  Fail(base::Error("no pong"));
  ASSERT_TRUE(net_.WaitCalls(kLivez, 1));
  board_->Connected();
  check_.Connected();
  net_.Block(false);
  check_.Wait();
  EXPECT_TRUE(board_->IsConnected());
  EXPECT_EQ(board_->Problem(), "");
  // No probe has an answer in this fixture, so the finding is no_internet.
  EXPECT_NE(sink_->Contents().find("result=no_internet"), std::string::npos);

  // After a session the same kind counts as new again: checked at once.
  Fail(base::Error("no pong"));
  check_.Wait();
  EXPECT_EQ(net_.Calls(kLivez), 2);
  EXPECT_EQ(board_->Problem(), "no_internet");
}

TEST_F(ConnectionCheckTest, StopDuringDiagnosisReportsNothing) {
  net_.Block(true);
  Fail(base::Error("no pong"));
  ASSERT_TRUE(net_.WaitCalls(kLivez, 1));
  // Cancelling the context mid-diagnosis drops the finding. The board keeps the problem from
  // Disconnected and nothing is logged.
  ctx_->Cancel();
  check_.Wait();
  EXPECT_EQ(board_->Problem(), "network");
  EXPECT_EQ(sink_->Contents(), "");
}

// Local servers stand in for the app server and the two internet probes.
TEST(DiagnoseTest, FindingsWithLocalServers) {
  auto app = nettest::HttpServer::Start();
  auto probe_a = nettest::HttpServer::Start();
  auto probe_b = nettest::HttpServer::Start();
  // The closed port stays held for the whole test, so connections to `dead` are refused and never
  // reach another test's server.
  auto gone = nettest::ClosedPort::Take();
  ASSERT_TRUE(app && probe_a && probe_b && gone);
  std::string dead = gone->URL();  // nothing listens there

  // Builds a handler that answers every request with `status` and an empty body.
  auto answer = [](int status) {
    return [status](const net::ServerRequest&) { return net::ServerResponse{status, {}, ""}; };
  };
  struct {
    const char* Name;
    int App;  // 0: app server down
    int A;    // 0: probe down
    int B;
    std::string Want;
  } cases[] = {
      {"health 503", 503, 204, 200, "server_error"},
      {"health 200", 200, 204, 200, "connection_blocked"},
      {"app down, one probe up", 0, 204, 0, "server_unreachable"},
      {"app down, probe answers 500", 0, 500, 0, "no_internet"},
      {"everything down", 0, 0, 0, "no_internet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    (*app)->SetHandler(answer(c.App));
    (*probe_a)->SetHandler(answer(c.A));
    (*probe_b)->SetHandler(answer(c.B));
    Checker checker;
    // A probe that is down points at a path on the closed port. The two live probes use different
    // paths, so a probe's path does not affect the result.
    checker.Internet = {c.A ? (*probe_a)->URL() + "/" : dead + "/a",
                        c.B ? (*probe_b)->URL() + "/generate_204" : dead + "/b"};
    // The cases show the order of judgement. A health answer of 503 means server_error, and 200
    // means connection_blocked. With the app down, a probe's 2xx means server_unreachable, while a
    // probe's 500 counts as no internet.
    std::string base = c.App ? (*app)->URL() : dead;
    EXPECT_EQ(checker.Diagnose(base::Context::Background(), base), c.Want);
  }

  // Trailing slashes do not change the health address.
  (*app)->SetHandler(answer(200));
  size_t before = (*app)->Requests().size();
  Checker checker;
  // The probe list holds only the refused port. It does not matter here, because livez answers
  // 200.
  checker.Internet = {dead};
  for (std::string suffix : {"", "/", "//"}) {
    EXPECT_EQ(checker.Diagnose(base::Context::Background(), (*app)->URL() + suffix),
              "connection_blocked");
  }
  auto requests = (*app)->Requests();
  // Each Diagnose sends exactly one request, a GET of /livez. So "", "/" and "//" all end up at
  // the same path.
  ASSERT_EQ(requests.size(), before + 3);
  for (size_t i = before; i < requests.size(); i++) {
    EXPECT_EQ(requests[i].Method, "GET");
    EXPECT_EQ(requests[i].Target, "/livez");
  }
}

TEST(InternetChecksTest, TwoBuiltInAddresses) {
  // Only the count and the scheme prefix are checked, not the addresses themselves.
  auto probes = InternetChecks();
  ASSERT_EQ(probes.size(), 2u);
  for (const auto& p : probes) EXPECT_TRUE(p.starts_with("http")) << p;
}

}  // namespace
}  // namespace netcheck
