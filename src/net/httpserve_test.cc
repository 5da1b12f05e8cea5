/*
 * Tests ReadRequest and WriteResponse over a real loopback TCP pair. The test writes raw bytes on
 * the client end and reads the server's output there. Cases cover the two body framings, the body
 * and header limits, reads cut off by the deadline, input that is not HTTP, the 100-continue
 * go-ahead, and the framing and header checks of WriteResponse.
 */
#include "net/httpserve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "nettest/listener.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A connected pair over loopback TCP: the test writes on the client side,
// the code under test serves server().
class Pair {
 public:
  // Connects to a fresh listener, then blocks until the accept callback has handed over its
  // stream, so both ends exist once the constructor returns.
  Pair() {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Stream> accepted;
    auto l = nettest::Listener::Start([&](nettest::Accepted a) {
      std::lock_guard lock(mu);
      // Keeps only the first accepted connection; the condition variable wakes the constructor's
      // wait.
      if (!accepted) accepted.emplace(std::move(a).TakeStream());
      cv.notify_all();
    });
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    auto c = DialTCP(base::Context::Background(), "127.0.0.1", std::to_string((*l)->Port()),
                     DeadlineAfter(10s));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return;
    client_.emplace(std::move(*c));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return accepted.has_value(); });
    server_.emplace(std::move(*accepted));
  }
  Stream& Server() { return *server_; }
  // ASSERT in a void member aborts only this call, not the test, when the write fails.
  void Send(std::string_view s) { ASSERT_TRUE(client_->WriteAll(s, DeadlineAfter(10s))); }
  // The client's side ends: the server reads an end.
  void CloseClient() { client_->CloseWrite(); }
  Stream& Client() { return *client_; }
  // What one read of the client receives, up to `max` bytes.
  std::string ReadSome(size_t max) {
    std::string out;
    (void)client_->ReadSome(out, max, DeadlineAfter(10s));
    return out;
  }
  // Reads until the server's end or a read error; the tests call CloseWrite on the server first so
  // that this loop ends.
  std::string ReadAll() {
    std::string out;
    for (;;) {
      auto n = client_->ReadSome(out, 4096, DeadlineAfter(10s));
      if (!n || *n == 0) return out;
    }
  }

 private:
  std::optional<Stream> client_;
  std::optional<Stream> server_;
};

TEST(HttpServeTest, ReadsARequestWithBody) {
  struct Case {
    std::string Name;
    std::string Wire;
    std::string Body;
  };
  // Both wires carry the same body, "hello", one with a declared length and one as a 3-byte and a
  // 2-byte chunk, so the result must not depend on the framing.
  std::vector<Case> cases = {
      {"length",
       "POST /api/print?x=1 HTTP/1.1\r\nHost: velpadro\r\nContent-Length: 5\r\nX-K: v\r\n\r\nhello",
       "hello"},
      {"chunked",
       "POST /api/print?x=1 HTTP/1.1\r\nHost: velpadro\r\nTransfer-Encoding: chunked\r\nX-K: "
       "v\r\n\r\n"
       "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "hello"},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Send(c.Wire);
    auto req = ReadRequest(p.Server(), 100, 5s);
    ASSERT_TRUE(req.has_value()) << c.Name << ": " << req.error().Message();
    EXPECT_EQ(req->Method, "POST") << c.Name;
    EXPECT_EQ(req->Target, "/api/print?x=1") << c.Name;
    EXPECT_EQ(req->Header("x-k"), "v") << c.Name;
    EXPECT_EQ(req->Body, c.Body) << c.Name;
  }
}

TEST(HttpServeTest, RefusesBodiesOverTheLimit) {
  // With a limit of 100, the first wire declares 101 bytes. The second wire's chunks of 0x40 each
  // pass the limit only with the second chunk, at 128 bytes.
  std::vector<std::string> wires = {
      "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n",  // refused on the declared size alone
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
          "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n",
  };
  for (const auto& wire : wires) {
    Pair p;
    p.Send(wire);
    auto req = ReadRequest(p.Server(), 100, 5s);
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().Message(), "request body too large");
    EXPECT_EQ(req.error().Code(), kBodyTooLargeCode);
  }
}

TEST(HttpServeTest, SlowOrSilentClientIsCutOffAtTheReadTime) {
  {
    Pair p;  // connects and sends nothing
    auto req = ReadRequest(p.Server(), 100, 150ms);
    ASSERT_FALSE(req.has_value());
    EXPECT_THAT(req.error().Message(), HasSubstr("i/o timeout"));
    EXPECT_EQ(req.error().Code(), kTimeoutCode);
  }
  {
    // At 20 ms per byte, the roughly 1040-byte request would take about 20 s, far beyond the 300
    // ms read time.
    Pair p;  // trickles one byte at a time, never finishing within the time
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      std::string wire = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'p');
      for (char c : wire) {
        if (stop || !p.Client().WriteAll(std::string_view(&c, 1), DeadlineAfter(1s))) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    auto req = ReadRequest(p.Server(), 100, 300ms);
    // Stops the trickler and waits for it, so the thread ends before the stream it writes to is
    // destroyed.
    stop = true;
    trickler.join();
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().Code(), kTimeoutCode) << req.error().Message();
  }
}

TEST(HttpServeTest, RefusesWhatIsNotHTTP) {
  struct Case {
    std::string Wire;
    std::string Want;
  };
  // The 70000-byte header exceeds the 64 KiB limit. "Host" with no colon and then the client's end
  // gives unexpected EOF.
  std::vector<Case> cases = {
      {"HELLO THERE\r\n\r\n", "malformed HTTP request"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n", "request header too large"},
      {"GET / HTTP/1.1\r\nHost", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Pair p;
    // The write runs on its own thread so a large wire can go out while ReadRequest takes it in.
    // CloseClient lets the truncated case end in EOF rather than a timeout.
    std::thread writer([&] {
      p.Send(c.Wire);
      p.CloseClient();
    });
    auto req = ReadRequest(p.Server(), 100, 5s);
    writer.join();
    ASSERT_FALSE(req.has_value()) << c.Want;
    EXPECT_THAT(req.error().Message(), HasSubstr(c.Want));
  }
}

TEST(HttpServeTest, ExpectContinueGetsTheGoAhead) {
  Pair p;
  // Only the headers go first. The body follows on the client thread once the interim answer has
  // been read, so the test passes only if ReadRequest sends it.
  p.Send("PUT /x HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  std::thread client([&] {
    EXPECT_EQ(p.ReadSome(64), "HTTP/1.1 100 Continue\r\n\r\n");
    p.Send("ok");
  });
  auto req = ReadRequest(p.Server(), 100, 5s);
  client.join();
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->Body, "ok");
}

TEST(HttpServeTest, WritesAFramedResponse) {
  Pair p;
  ASSERT_TRUE(WriteResponse(p.Server(),
                            {404,
                             {{"Content-Type", "application/json"}, {"Content-Length", "999"}},
                             "{\"error\":\"x\"}"},
                            5s)
                  .has_value());
  p.Server().CloseWrite();
  // The caller's "Content-Length: 999" is dropped and replaced by the real 13 bytes of the body.
  EXPECT_EQ(p.ReadAll(),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\n{\"error\":\"x\"}");

  Pair q;  // a header value that would smuggle another header is refused
  // The CR LF in the value would start a Set-Cookie line, so the whole write is refused.
  auto st = WriteResponse(q.Server(), {200, {{"X-Bad", "a\r\nSet-Cookie: x=1"}}, ""}, 5s);
  EXPECT_FALSE(st.has_value());
}

}  // namespace
}  // namespace net
