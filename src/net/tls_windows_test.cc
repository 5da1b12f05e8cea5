// The clients over Schannel, under Wine. Wine's Schannel has no server side,
// so the servers here are plain ones in this process, and the test CA puts
// TLS in front of them (nettest/testca.h: a helper on the host, whose CA is
// in the LocalMachine "Root" store, the store Schannel trusts under Wine).
// Wine checks names only ("localhost"), never addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "net/connect.h"
#include "net/http.h"
#include "net/httpserve.h"
#include "net/websocket.h"
#include "nettest/testca.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Tcp = asio::ip::tcp;
using ::testing::HasSubstr;

// Accepts on 127.0.0.1 and serves each connection on a thread of its own.
class PlainServer {
 public:
  using Serve = std::function<void(Tcp::socket)>;
  explicit PlainServer(Serve serve)
      : serve_(std::move(serve)), acceptor_(*ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        Tcp::socket s(*ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        s.set_option(Tcp::no_delay(true), ec);
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, s = std::move(s)]() mutable { serve_(std::move(s)); });
      }
    });
  }
  ~PlainServer() {
    stopping_ = true;
    // A connection of our own wakes the accept.
    Tcp::socket wake(*ioc_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::shared_ptr<asio::io_context> Ioc() const { return ioc_; }

 private:
  Serve serve_;
  std::shared_ptr<asio::io_context> ioc_ = std::make_shared<asio::io_context>(1);
  Tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// The TLS ports in front of one plain port.
struct Fronts {
  int Good = 0;       // certificate for localhost by the trusted CA
  int Wrong = 0;      // certificate for elsewhere.example by the trusted CA
  int Untrusted = 0;  // certificate for localhost by an unknown CA
};

class TlsWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_ = new PlainServer(ServeHttp);
    ws_ = new PlainServer(ServeWebSocket);
    auto ca = nettest::TestCA::Create();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = ca->release();
    ASSERT_NO_FATAL_FAILURE(MakeFronts(http_->Port(), http_fronts_));
    ASSERT_NO_FATAL_FAILURE(MakeFronts(ws_->Port(), ws_fronts_));
  }

  static void MakeFronts(int plain, Fronts& f) {
    auto good = ca_->Front(plain);
    auto wrong = ca_->WrongNameFront(plain);
    auto untrusted = ca_->StrangerFront(plain);
    ASSERT_TRUE(good && wrong && untrusted);
    f = {(*good)->Port(), (*wrong)->Port(), (*untrusted)->Port()};
    fronts_.push_back(std::move(*good));
    fronts_.push_back(std::move(*wrong));
    fronts_.push_back(std::move(*untrusted));
  }

  static void TearDownTestSuite() {
    fronts_.clear();
    delete ca_;
    delete http_;
    delete ws_;
  }

  static std::string Url(std::string_view scheme, int port, std::string_view path) {
    return fmt::format("{}://localhost:{}{}", scheme, port, path);
  }

  // GET /hello answers "hello"; GET /until-close answers a body that ends
  // where the connection does; POST /echo answers the method, the
  // Content-Type and the body back.
  static void ServeHttp(Tcp::socket s) {
    Stream stream = MakeStream(http_->Ioc(), std::move(s));
    auto req = ReadRequest(stream, 1 << 20, std::chrono::milliseconds(10000));
    if (!req) return;
    if (req->Target == "/until-close") {
      (void)stream.WriteAll("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end",
                            Clock::now() + 10s);
      stream.CloseWrite();
      return;
    }
    ServerResponse res{404, {}, ""};
    if (req->Method == "GET" && req->Target == "/hello") res = {200, {}, "hello"};
    if (req->Method == "POST" && req->Target == "/echo") {
      res = {201, {{"X-Method", req->Method}, {"X-Type", req->Header("Content-Type")}}, req->Body};
    }
    (void)WriteResponse(stream, res, std::chrono::milliseconds(10000));
  }

  // Echoes text; "flood N" sends N messages "m0".."m<N-1>"; "big N" sends
  // one message of N bytes; "stall" stops reading (so pings go unanswered)
  // until Resume.
  static void ServeWebSocket(Tcp::socket s) {
    websocket::stream<Tcp::socket> ws(std::move(s));
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    for (;;) {
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      std::string msg = boost::beast::buffers_to_string(buf.data());
      ws.text(true);
      if (msg.rfind("flood ", 0) == 0) {
        int n = std::stoi(msg.substr(6));
        for (int i = 0; i < n && !ec; ++i) ws.write(asio::buffer("m" + std::to_string(i)), ec);
      } else if (msg.rfind("big ", 0) == 0) {
        ws.write(asio::buffer(std::string(std::stoul(msg.substr(4)), 'x')), ec);
      } else if (msg == "stall") {
        std::unique_lock lock(stall_mu_);
        stalled_ = true;
        stall_cv_.notify_all();
        stall_cv_.wait(lock, [] { return !stalled_; });
      } else {
        ws.write(asio::buffer(msg), ec);
      }
      if (ec) return;
    }
  }

  static void WaitStalled() {
    std::unique_lock lock(stall_mu_);
    stall_cv_.wait(lock, [] { return stalled_; });
  }
  static void Resume() {
    std::lock_guard lock(stall_mu_);
    stalled_ = false;
    stall_cv_.notify_all();
  }

  static std::unique_ptr<WebSocket> MustDial(const std::string& url, WebSocketOptions opts = {}) {
    auto ws = WebSocket::Dial(base::Context::Background(), url, opts);
    EXPECT_TRUE(ws.has_value()) << ws.error().Message();
    return ws ? std::move(*ws) : nullptr;
  }

  static inline PlainServer* http_ = nullptr;
  static inline PlainServer* ws_ = nullptr;
  static inline nettest::TestCA* ca_ = nullptr;
  static inline std::vector<std::unique_ptr<nettest::TlsFront>> fronts_;
  static inline Fronts http_fronts_;
  static inline Fronts ws_fronts_;
  static inline std::mutex stall_mu_;
  static inline std::condition_variable stall_cv_;
  static inline bool stalled_ = false;
};

TEST_F(TlsWine, HttpGetAndPostOverTLS) {
  HttpOptions opts;
  opts.Timeout = 20s;
  auto get = HttpDo(base::Context::Background(),
                    {"GET", Url("https", http_fronts_.Good, "/hello"), {}, ""}, opts);
  ASSERT_TRUE(get.has_value()) << get.error().Message();
  EXPECT_EQ(get->Status, 200);
  EXPECT_EQ(get->Body, "hello");

  // Larger than one TLS record both ways.
  std::string body(100000, 'b');
  body[0] = '{';
  auto post = HttpDo(base::Context::Background(),
                     {"POST",
                      Url("https", http_fronts_.Good, "/echo"),
                      {{"Content-Type", "application/json"}},
                      body},
                     opts);
  ASSERT_TRUE(post.has_value()) << post.error().Message();
  EXPECT_EQ(post->Status, 201);
  EXPECT_EQ(post->Header("X-Method"), "POST");
  EXPECT_EQ(post->Header("X-Type"), "application/json");
  EXPECT_EQ(post->Body, body);

  // The server's close notification ends a body without a length.
  auto until_close = HttpDo(base::Context::Background(),
                            {"GET", Url("https", http_fronts_.Good, "/until-close"), {}, ""}, opts);
  ASSERT_TRUE(until_close.has_value()) << until_close.error().Message();
  EXPECT_EQ(until_close->Body, "to the end");
}

TEST_F(TlsWine, RefusedCertificatesSayWhy) {
  struct Case {
    std::string URL;
    std::string Words;
  };
  const Case cases[] = {
      {Url("https", http_fronts_.Wrong, "/hello"),
       "tls: failed to verify certificate: x509: certificate is not valid for the requested host "
       "name"},
      {Url("https", http_fronts_.Untrusted, "/hello"),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {Url("wss", ws_fronts_.Untrusted, "/agent/ws"),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    base::Result<int> got = base::Failf("not tried");
    if (c.URL.starts_with("wss")) {
      auto ws = WebSocket::Dial(base::Context::Background(), c.URL, {});
      if (ws) {
        got = 0;
      } else {
        got = base::Fail(ws.error());
        EXPECT_EQ(RefusedStatus(ws.error()), 0) << c.URL;
      }
    } else {
      auto res = HttpDo(base::Context::Background(), {"GET", c.URL, {}, ""}, {});
      got = res ? base::Result<int>(res->Status) : base::Fail(res.error());
    }
    ASSERT_FALSE(got.has_value()) << c.URL;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.Words)) << c.URL;
    EXPECT_NE(got.error().FindCode("certificate"), nullptr) << c.URL;
  }
}

TEST_F(TlsWine, WebSocketMessagesPingsAndReadLimitOverTLS) {
  auto ws = MustDial(Url("wss", ws_fronts_.Good, "/agent/ws"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText("over tls", 5s).has_value());
  auto r = ws->Read();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "over tls");
  auto st = ws->Ping(5s);
  EXPECT_TRUE(st.has_value()) << st.error().Message();

  // A peer that stops reading leaves the ping without its pong; the
  // connection stays usable once it reads again.
  ASSERT_TRUE(ws->WriteText("stall", 5s).has_value());
  WaitStalled();
  st = ws->Ping(300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("pong"));
  Resume();
  st = ws->Ping(5s);
  EXPECT_TRUE(st.has_value()) << st.error().Message();

  WebSocketOptions small;
  small.ReadLimit = 1000;
  auto limited = MustDial(Url("wss", ws_fronts_.Good, "/agent/ws"), small);
  ASSERT_TRUE(limited);
  ASSERT_TRUE(limited->WriteText("big 999", 5s).has_value());
  auto fits = limited->Read();
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->size(), 999u);
  ASSERT_TRUE(limited->WriteText("big 5000", 5s).has_value());
  auto over = limited->Read();
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error().Message(), HasSubstr("larger than the read limit of 1000 bytes"));
}

// A reader paused because Read lags behind must not make a ping fail: the
// pong waits behind the unread messages, and the ping succeeds once they
// are read.
TEST_F(TlsWine, PingOutlastsAPauseOfOurOwnReader) {
  auto ws = MustDial(Url("wss", ws_fronts_.Good, "/agent/ws"));
  ASSERT_TRUE(ws);
  constexpr int kBurst = 1100;  // more than the reader queues before pausing
  ASSERT_TRUE(ws->WriteText("flood " + std::to_string(kBurst), 5s).has_value());
  auto ping = std::async(std::launch::async, [&] { return ws->Ping(2s); });
  // Give a ping that wrongly gives up the chance to do so; the verdict does
  // not depend on this wait.
  (void)ping.wait_for(3s);
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(ws->Read(), "m" + std::to_string(i));
  auto st = ping.get();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

}  // namespace
}  // namespace net
