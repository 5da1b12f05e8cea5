#include "net/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "nettest/listener.h"
#include "nettest/testca.h"
#include "nettest/wsserver.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::unique_ptr<nettest::WsServer> StartServer(const nettest::TestCA* ca = nullptr) {
  auto s = nettest::WsServer::Start(ca);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return std::move(*s);
}

std::unique_ptr<WebSocket> MustDial(const std::string& url, WebSocketOptions opts = {}) {
  auto ws = WebSocket::Dial(base::Context::Background(), url, opts);
  EXPECT_TRUE(ws.has_value()) << ws.error().Message();
  return ws ? std::move(*ws) : nullptr;
}

TEST(WebSocketTest, HandshakeCarriesHeadersAndPathAndMessagesFlowBothWays) {
  auto server = StartServer();
  WebSocketOptions opts;
  opts.Headers = {{"Authorization", "Bearer tok"}, {"X-Velpadro-Protocol", "1"}};
  auto ws = MustDial(server->URL() + "/agent/ws?x=1", opts);
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Request().Target, "/agent/ws?x=1");
  EXPECT_EQ(conn->Request().Header("authorization"), "Bearer tok");
  EXPECT_EQ(conn->Request().Header("X-Velpadro-Protocol"), "1");
  EXPECT_EQ(conn->Request().Header("Sec-WebSocket-Extensions"), "");  // no compression offered
  EXPECT_EQ(server->ConnectionCount(), 1);

  ASSERT_TRUE(ws->WriteText("hello hub", 5s).has_value());
  EXPECT_EQ(conn->Receive(5s), "hello hub");
  ASSERT_TRUE(conn->Send("{\"type\":\"hello\"}"));
  auto got = ws->Read();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "{\"type\":\"hello\"}");
}

TEST(WebSocketTest, RefusedUpgradeReportsItsStatus) {
  auto server = StartServer();
  for (int status : {401, 426, 503}) {
    server->RefuseWith(status);
    auto ws = WebSocket::Dial(base::Context::Background(), server->URL() + "/agent/ws", {});
    ASSERT_FALSE(ws.has_value()) << status;
    const auto& msg = ws.error().Message();
    EXPECT_THAT(msg, HasSubstr("bad handshake")) << msg;
    EXPECT_THAT(msg, HasSubstr("status code " + std::to_string(status))) << msg;
    EXPECT_EQ(RefusedStatus(ws.error()), status);
    EXPECT_EQ(RefusedStatus(base::Error::Wrap("cannot reach the app", ws.error())), status);
  }
  EXPECT_EQ(server->ConnectionCount(), 0);
  EXPECT_EQ(server->Requests().size(), 3u);
  EXPECT_EQ(RefusedStatus(base::Error("status code 401")), 0);  // only a refused upgrade counts
}

TEST(WebSocketTest, MessageOverReadLimitEndsTheConnection) {
  auto server = StartServer();
  WebSocketOptions opts;
  opts.ReadLimit = 1000;
  auto ws = MustDial(server->URL(), opts);
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(std::string(1000, 'a')));  // at the limit: fine
  auto first = ws->Read();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->size(), 1000u);
  conn->Send(std::string(1001, 'b'));
  auto over = ws->Read();
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error().Message(), HasSubstr("read limit"));
  conn->Send("later");
  EXPECT_FALSE(ws->Read().has_value());  // the connection stays ended
}

// A large message comes in pieces of bounded size that make it up whole;
// the read limit still counts the whole message, and a refusing receiver
// ends the connection.
TEST(WebSocketTest, ReadPiecesHandsALargeMessageOnAsItArrives) {
  auto server = StartServer();
  WebSocketOptions opts;
  opts.ReadLimit = 1 << 20;
  auto ws = MustDial(server->URL(), opts);
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);

  std::string big(opts.ReadLimit, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(conn->Send(big));
  ASSERT_TRUE(conn->Send(""));
  std::string got;
  size_t pieces = 0, largest = 0, lasts = 0;
  auto collect = [&](std::string_view piece, bool last) -> base::Status {
    got += piece;
    ++pieces;
    largest = std::max(largest, piece.size());
    if (last) ++lasts;
    return base::Ok();
  };
  ASSERT_TRUE(ws->ReadPieces(collect));
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1u);
  EXPECT_LE(largest, 64u << 10);
  EXPECT_EQ(lasts, 1u);

  // The empty message: one empty last piece.
  got.clear();
  pieces = lasts = 0;
  ASSERT_TRUE(ws->ReadPieces(collect));
  EXPECT_EQ(got, "");
  EXPECT_EQ(pieces, 1u);
  EXPECT_EQ(lasts, 1u);

  // One byte over the limit: refused, though every piece is small.
  ASSERT_TRUE(conn->Send(big + "x"));
  auto over = ws->ReadPieces([](std::string_view, bool) { return base::Ok(); });
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Message(), HasSubstr("read limit"));
}

TEST(WebSocketTest, ReadPiecesReceiverErrorEndsTheConnection) {
  auto server = StartServer();
  auto ws = MustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("first"));
  ASSERT_TRUE(conn->Send("second"));
  auto st = ws->ReadPieces([](std::string_view, bool) { return base::Failf("disk full"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_FALSE(ws->Read().has_value());
}

TEST(WebSocketTest, CloseUnblocksAPendingRead) {
  auto server = StartServer();
  auto ws = MustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  // The read is pending once it holds the first part of a message whose
  // rest never comes.
  ASSERT_TRUE(conn->SendFirstPart("half a mess"));
  std::promise<void> pending;
  std::optional<base::Status> result;
  std::thread reader([&] {
    result = ws->ReadPieces([&](std::string_view piece, bool last) {
      EXPECT_EQ(piece, "half a mess");
      EXPECT_FALSE(last);
      pending.set_value();
      return base::Ok();
    });
  });
  pending.get_future().wait();
  ws->Close();
  reader.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_THAT(result->error().Message(), HasSubstr("closed network connection"));
  ws->Close();  // idempotent
  EXPECT_FALSE(ws->WriteText("x", 1s).has_value());
  EXPECT_FALSE(ws->Ping(1s).has_value());
}

TEST(WebSocketTest, PeerDropEndsReadAsClosedConnection) {
  auto server = StartServer();
  auto ws = MustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  conn->Drop();
  auto r = ws->Read();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("closed network connection"));
}

TEST(WebSocketTest, PingWaitsForThePong) {
  auto server = StartServer();
  auto ws = MustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; i++) {
    auto st = ws->Ping(5s);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  conn->SetAnswerPings(false);
  auto st = ws->Ping(300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("pong"));
  conn->SetAnswerPings(true);
  st = ws->Ping(5s);  // the connection stays usable after a missed pong
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// A reader paused because Read lags behind (our own back-pressure) must not
// make a ping fail: the pong waits behind the unread messages, and the ping
// succeeds once they are read.
TEST(WebSocketTest, PingOutlastsAPauseOfOurOwnReader) {
  auto server = StartServer();
  auto ws = MustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  constexpr int kBurst = 1100;  // more than the reader queues before pausing
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(conn->Send("m" + std::to_string(i)));
  // The limit leaves a loaded machine room to read the last messages and
  // the pong once reading resumes.
  auto ping = std::async(std::launch::async, [&] { return ws->Ping(200ms); });
  // Give a ping that wrongly gives up the chance to do so; the verdict does
  // not depend on this wait.
  (void)ping.wait_for(1s);
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(ws->Read(), "m" + std::to_string(i));
  auto st = ping.get();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// A peer that sends and never reads: it accepts the upgrade by hand, then
// only writes text frames, so the client's pings stay unanswered.
class DeafPeer {
 public:
  void Start() {
    auto l = nettest::Listener::Start([this](nettest::Accepted a) { Upgrade(std::move(a)); });
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = std::move(*l);
  }
  std::string Url() const { return fmt::format("ws://127.0.0.1:{}", listener_->Port()); }
  // The accepted connection's socket, once the upgrade went out.
  boost::asio::ip::tcp::socket& WaitConnected() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return conn_ != nullptr; });
    return conn_->next_layer();
  }
  void Send(std::string_view text) {
    ASSERT_LT(text.size(), 126u);
    std::string frame{'\x81', static_cast<char>(text.size())};
    frame += text;
    boost::system::error_code ec;
    ASSERT_EQ(boost::asio::write(WaitConnected(), boost::asio::buffer(frame), ec), frame.size())
        << ec.message();
  }

 private:
  // The upgrade is answered by Beast; from then on the socket is only
  // written to, by hand.
  void Upgrade(nettest::Accepted a) {
    auto ws = std::make_unique<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>(
        std::move(a.Socket));
    boost::system::error_code ec;
    ws->accept(ec);
    if (ec) return;
    std::lock_guard lock(mu_);
    ioc_ = std::move(a.Ioc);
    conn_ = std::move(ws);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::shared_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> conn_;
  std::unique_ptr<nettest::Listener> listener_;
};

// A pong comes behind whatever the peer sent before it, and reading that
// takes our own time: while messages keep arriving the peer is alive and the
// ping keeps waiting; once they stop, it fails after its limit.
TEST(WebSocketTest, PingWaitsWhileMessagesArriveAndFailsAfterSilence) {
  DeafPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start());
  auto ws = MustDial(peer.Url());
  ASSERT_TRUE(ws);
  peer.WaitConnected();
  constexpr auto kLimit = 1s;
  auto started = std::chrono::steady_clock::now();
  auto ping = std::async(std::launch::async, [&] { return ws->Ping(kLimit); });
  // Messages keep coming, each once the last was read, for several limits.
  for (int i = 0; std::chrono::steady_clock::now() - started < 3 * kLimit; ++i) {
    ASSERT_EQ(ping.wait_for(0s), std::future_status::timeout)
        << "the ping gave up while messages were arriving";
    ASSERT_NO_FATAL_FAILURE(peer.Send("m" + std::to_string(i)));
    auto m = ws->Read();
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    ASSERT_EQ(*m, "m" + std::to_string(i));
  }
  auto st = ping.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("no pong within"));
}

TEST(WebSocketTest, BinaryMessagesAreDropped) {
  auto server = StartServer();
  auto ws = MustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SendBinary("{\"type\":\"job\"}"));
  ASSERT_TRUE(conn->Send("text"));
  EXPECT_EQ(ws->Read(), "text");
}

TEST(WebSocketTest, ConcurrentWritesArriveWhole) {
  auto server = StartServer();
  auto ws = MustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Large enough to need several socket writes, so interleaving would show.
        std::string msg =
            std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(20000, char('a' + t));
        if (!ws->WriteText(msg, 10s)) failures++;
        if (i % 10 == 0) (void)ws->Ping(10s);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> seen;
  for (int n = 0; n < kThreads * kEach; n++) {
    auto m = conn->Receive(10s);
    ASSERT_TRUE(m.has_value()) << "after " << n;
    auto colon = m->rfind(':');
    char fill = char('a' + (*m)[0] - '0');
    EXPECT_EQ(m->substr(colon + 1), std::string(20000, fill));
    seen.insert(m->substr(0, colon));
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

TEST(WebSocketTest, WriteTimeLimit) {
  auto server = StartServer();
  auto ws = MustDial(server->URL());
  ASSERT_TRUE(ws);
  auto conn = server->Accept(5s);
  ASSERT_TRUE(conn);
  conn->SetAnswerPings(false);  // the server stops reading: the socket fills up

  // A message larger than any socket buffer goes out partly and blocks; one
  // queued behind it times out without having been sent.
  const std::string big(64u << 20, 'j');
  std::optional<base::Status> big_result;
  std::jthread big_writer([&] { big_result = ws->WriteText(big, 30s); });
  // Wait until the big one has started: its first bytes sit in the stalled
  // server's socket.
  for (int i = 0; i < 30000 && conn->Unread() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(conn->Unread(), 0u);
  auto queued = ws->WriteText("queued", 200ms);
  ASSERT_FALSE(queued.has_value());
  EXPECT_THAT(queued.error().Message(), HasSubstr("i/o timeout"));

  conn->SetAnswerPings(true);
  big_writer.join();
  ASSERT_TRUE(big_result->has_value()) << big_result->error().Message();
  ASSERT_TRUE(ws->WriteText("after", 5s).has_value());  // the connection is still good
  auto first = conn->Receive(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), big.size());
  EXPECT_EQ(conn->Receive(5s), "after");  // the timed-out message never went out

  // A message cut off half-way leaves nothing to write on.
  conn->SetAnswerPings(false);
  auto cut = ws->WriteText(big, 200ms);
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Message(), HasSubstr("i/o timeout"));
  EXPECT_FALSE(ws->WriteText("more", 1s).has_value());
  EXPECT_FALSE(ws->Read().has_value());
  // Its write was aborted, not left pending on the still stalled server:
  // otherwise the connection's I/O thread never ends and this hangs.
  ws.reset();
}

TEST(WebSocketTest, TLSWithTrustedCAAndRefusalOfUnknownCA) {
  auto ca = nettest::TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto server = StartServer(ca->get());
  ASSERT_EQ(server->URL().substr(0, 6), "wss://");

  // A server whose certificate no trusted authority signed.
  auto plain = StartServer();
  auto stranger = (*ca)->StrangerFront(plain->Port());
  ASSERT_TRUE(stranger.has_value()) << stranger.error().Message();

  (*ca)->TrustInProcess();
  // Windows checks names only, never addresses.
  std::vector<std::string> hosts = {"localhost"};
  if (nettest::TestCA::Host() != "localhost") hosts.push_back(nettest::TestCA::Host());
  for (const std::string& host : hosts) {
    auto ws = MustDial(fmt::format("wss://{}:{}/agent/ws", host, server->Port()));
    ASSERT_TRUE(ws) << host;
    auto conn = server->Accept(5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("over tls"));
    auto r = ws->Read();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, "over tls");
  }

  auto ws = WebSocket::Dial(base::Context::Background(),
                            fmt::format("wss://localhost:{}/agent/ws", (*stranger)->Port()), {});
  (*ca)->Untrust();
  ASSERT_FALSE(ws.has_value());
  EXPECT_THAT(ws.error().Message(), HasSubstr("certificate"));
  EXPECT_EQ(RefusedStatus(ws.error()), 0);
}

TEST(WebSocketTest, DialFailuresSayWhatHappened) {
  auto closed = nettest::ClosedPort::Take();
  ASSERT_TRUE(closed) << closed.error().Message();
  struct Case {
    std::string URL;
    std::vector<std::string> Words;
  };
  std::vector<Case> cases = {
      {"ws://nonexistent.invalid/agent/ws", {"lookup nonexistent.invalid", "no such host"}},
      {fmt::format("ws://127.0.0.1:{}/", closed->Port()), {"connection refused"}},
      {"http://127.0.0.1/", {"unsupported protocol scheme"}},
  };
  for (const auto& c : cases) {
    auto ws = WebSocket::Dial(base::Context::Background(), c.URL, {});
    ASSERT_FALSE(ws.has_value()) << c.URL;
    for (const auto& w : c.Words) EXPECT_THAT(ws.error().Message(), HasSubstr(w)) << c.URL;
  }
}

TEST(WebSocketTest, SilentServerHitsTheHandshakeTimeAndCancelStopsTheDial) {
  std::vector<nettest::Accepted> held;
  std::mutex mu;
  std::condition_variable cv;
  auto l = nettest::Listener::Start([&](nettest::Accepted a) {
    std::lock_guard lock(mu);
    held.push_back(std::move(a));
    cv.notify_all();
  });
  ASSERT_TRUE(l.has_value());
  std::string url = fmt::format("ws://127.0.0.1:{}/", (*l)->Port());

  WebSocketOptions opts;
  opts.HandshakeTimeout = 200ms;
  auto ws = WebSocket::Dial(base::Context::Background(), url, opts);
  ASSERT_FALSE(ws.has_value());
  EXPECT_THAT(ws.error().Message(), HasSubstr("i/o timeout"));

  auto ctx = base::Context::Background()->Child();
  std::thread canceller([&] {
    // Cancel once the dial is under way: the server holds its connection.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held.size() >= 2; });
    lock.unlock();
    ctx->Cancel();
  });
  ws = WebSocket::Dial(ctx, url, {});  // default time limit: 10s
  canceller.join();
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(ws.error().Is(base::kCanceled)) << ws.error().Message();
  l->reset();
  held.clear();
}

}  // namespace
}  // namespace net
