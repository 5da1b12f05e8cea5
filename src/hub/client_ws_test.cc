// The hub client against a real WebSocket server over TLS, with a
// certificate authority made for the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/scope.h"
#include "hub/client.h"
#include "nettest/testca.h"
#include "nettest/wsserver.h"

namespace hub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WsHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = nettest::TestCA::Create();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = std::move(*ca);
    ca_->TrustInProcess();
    auto srv = nettest::WsServer::Start(ca_.get());
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    server_ = std::move(*srv);
    client_.URL = server_->URL() + "/agent/ws";
    client_.Token = "secret-token";
    client_.Version = "2.0.0";
    client_.StateDir = dir_ + "/state";
    client_.MinBackoff = 1ms;
    client_.ComputerNameFn = [] { return std::string("front desk"); };
    client_.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{sink_}));
    client_.Handle = [this](const base::ContextPtr&, const Job& job,
                            const printing::Document& pdf) {
      std::lock_guard lock(mu_);
      printed_.push_back(job.JobID + ":" + printing::DocumentBytes(pdf).value_or("<unreadable>"));
      return Result{};
    };
  }
  void TearDown() override {
    if (ctx_) ctx_->Cancel();
    runner_ = {};
    server_.reset();
  }
  void Start() {
    ctx_ = base::Context::Background()->Child();
    runner_ = std::jthread([this] { (void)client_.Run(ctx_); });
  }
  // The next message from the agent that is not a heartbeat.
  std::string Next(nettest::WsConn& c) {
    while (true) {
      auto m = c.Receive(10s);
      if (!m) return "<none>";
      if (m->find(R"("type":"heartbeat")") == std::string::npos) return *m;
    }
  }

  std::unique_ptr<nettest::TestCA> ca_;
  std::unique_ptr<nettest::WsServer> server_;
  base::ScopedTempDir tmp_{"hubws-"};
  std::string dir_ = tmp_.Path();
  Client client_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::ContextPtr ctx_;
  std::jthread runner_;
  std::mutex mu_;
  std::vector<std::string> printed_;
};

TEST_F(WsHubTest, PrintsOverTlsAndEndsTheSessionOnAnOversizedMessage) {
  Start();
  auto c = server_->Accept(10s);
  ASSERT_TRUE(c);
  const auto& req = c->Request();
  EXPECT_EQ(req.Target, "/agent/ws");
  EXPECT_EQ(req.Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(req.Header("X-Velpadro-Protocol"), "1");
  EXPECT_EQ(req.Header("X-Velpadro-Agent-Version"), "2.0.0");
  EXPECT_EQ(req.Header("X-Velpadro-Computer-Name"), "front desk");
  EXPECT_EQ(req.Header("X-Velpadro-Agent-Problems"), "");
  EXPECT_EQ(req.Header("Sec-WebSocket-Extensions"), "");
  EXPECT_EQ(req.Header("Sec-WebSocket-Protocol"), "");

  ASSERT_TRUE(c->Send(R"({"type":"hello","protocol":1,"deviceId":"d","shop":"s"})"));
  ASSERT_TRUE(
      c->Send(R"({"type":"job","jobId":"w1","pdf":")" + base::EncodeBase64("%PDF-1") + "\"}"));
  EXPECT_EQ(Next(*c), R"({"type":"received","jobId":"w1"})");
  EXPECT_EQ(Next(*c), R"({"type":"spooled","jobId":"w1"})");

  // One byte over the limit: the agent drops the connection and dials again;
  // the job after it is taken on the new session.
  ASSERT_TRUE(c->Send(std::string(kMaxMessageBytes + 1, 'x')));
  auto c2 = server_->Accept(20s);
  ASSERT_TRUE(c2);
  // The new session first resends the reports of the last hour.
  EXPECT_EQ(Next(*c2), R"({"type":"spooled","jobId":"w1"})");
  ASSERT_TRUE(
      c2->Send(R"({"type":"job","jobId":"w2","pdf":")" + base::EncodeBase64("%PDF-2") + "\"}"));
  EXPECT_EQ(Next(*c2), R"({"type":"received","jobId":"w2"})");
  EXPECT_EQ(Next(*c2), R"({"type":"spooled","jobId":"w2"})");
  std::lock_guard lock(mu_);
  EXPECT_EQ(printed_, (std::vector<std::string>{"w1:%PDF-1", "w2:%PDF-2"}));
  EXPECT_EQ(sink_->Contents().find("secret-token"), std::string::npos);
}

TEST_F(WsHubTest, RefusedUpgradeStatusesReachTheHookWithTheirWords) {
  for (auto [status, words] :
       std::vector<std::pair<int, std::string>>{{401, "refused this agent's token"},
                                                {426, "requires a newer Velpadro agent"},
                                                {503, "cannot reach the app"}}) {
    server_->RefuseWith(status);
    Client c;
    c.URL = server_->URL() + "/agent/ws";
    c.MinBackoff = 1ms;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> err;
    c.OnDisconnect = [&](const base::Error& e) {
      std::lock_guard lock(mu);
      if (!err) err = e.Message();
      cv.notify_all();
    };
    auto ctx = base::Context::Background()->Child();
    std::jthread run([&] { (void)c.Run(ctx); });
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return err.has_value(); });
    }
    ctx->Cancel();
    run = {};
    ASSERT_TRUE(err.has_value()) << status;
    EXPECT_NE(err->find(words), std::string::npos) << *err;
  }
}

TEST_F(WsHubTest, AHubThatStopsAnsweringPingsIsLeft) {
  client_.KeepaliveEvery = 50ms;
  client_.KeepaliveTimeout = 50ms;
  Start();
  auto c = server_->Accept(10s);
  ASSERT_TRUE(c);
  c->SetAnswerPings(false);
  auto c2 = server_->Accept(10s);
  ASSERT_TRUE(c2);
  EXPECT_NE(sink_->Contents().find("The app did not answer a ping; reconnecting"),
            std::string::npos);
}

// A burst of jobs behind a printer that holds the first one: the intake
// waits for room in the queue and stops reading, which must never look like
// a hub that stopped answering pings. Everything goes through one session.
TEST_F(WsHubTest, ABurstOfJobsGoesThroughOneSession) {
  constexpr int kJobs = 3000;
  Client c(4);
  c.URL = client_.URL;
  c.MinBackoff = 1ms;
  // Pings go out all the time; a missed pong would show well within the
  // second the test holds the agent back below, yet a loaded machine has
  // room to answer one.
  c.KeepaliveEvery = 5ms;
  c.KeepaliveTimeout = 300ms;
  c.Log = client_.Log;
  std::condition_variable cv;
  bool hold = true;
  int printed = 0;
  std::vector<std::string> order;
  c.Handle = [&](const base::ContextPtr&, const Job& job, const printing::Document&) {
    std::unique_lock lock(mu_);
    cv.wait(lock, [&] { return !hold; });
    order.push_back(job.JobID);
    ++printed;
    cv.notify_all();
    return Result{};
  };
  auto ctx = base::Context::Background()->Child();
  std::jthread run([&] { (void)c.Run(ctx); });
  auto conn = server_->Accept(10s);
  ASSERT_TRUE(conn);
  int sent = 0;
  std::jthread sender([&] {
    const std::string pdf = base::EncodeBase64("%PDF-burst");
    for (int i = 0; i < kJobs; ++i) {
      // The server gives up waiting for a frame after 10 s but keeps it
      // queued, in order: while the agent holds back (on a slow build that
      // can take longer), the burst goes on; a dead connection fails the
      // count of printed jobs below.
      (void)conn->Send(R"({"type":"job","jobId":"b)" + std::to_string(i) + R"(","pdf":")" + pdf +
                       "\"}");
      std::lock_guard lock(mu_);
      ++sent;
      cv.notify_all();
    }
  });
  // On every way out, a failed assertion included: let the handler go and
  // stop the client before the threads above are joined.
  base::ScopeExit stop([&] {
    {
      std::lock_guard lock(mu_);
      hold = false;
      cv.notify_all();
    }
    ctx->Cancel();
  });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv.wait_for(lock, 600s, [&] { return sent >= 1500; }));
  }
  // The agent's reader is now far behind. A second session within many
  // ping periods would mean the client took its own pause for a dead hub.
  EXPECT_EQ(server_->Accept(1s), nullptr);
  {
    std::lock_guard lock(mu_);
    hold = false;
    cv.notify_all();
  }
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv.wait_for(lock, 600s, [&] { return printed == kJobs; }));
    ASSERT_EQ(order.size(), size_t(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(order[i], "b" + std::to_string(i));
  }
  EXPECT_EQ(server_->Accept(0ms), nullptr);
  EXPECT_EQ(sink_->Contents().find("did not answer a ping"), std::string::npos);
  ctx->Cancel();
  sender = {};
  run = {};
}

}  // namespace
}  // namespace hub
