/*
 * Checks DialTCP and the Stream it returns against nettest listeners on loopback. Failed dials
 * must give an exact message and errno, and a cancelled context or a passed deadline must stop a
 * dial. A Stream must carry bytes both ways, end a blocked read when shut down, and end a read
 * when its deadline passes. Each accepted peer arrives on the listener's callback thread, so tests
 * that use it hand it to the test thread through a mutex-guarded optional.
 */
#include "net/dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "nettest/listener.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Every case dials while the array is built, so all dials finish before any check runs. A failed
// lookup carries no errno, hence 0 in the no-such-host case.
TEST(DialTest, FailuresSayWhatHappenedAndCarryTheErrno) {
  // Nothing listens on the taken port, which gives the refused case; if no port can be taken, the
  // test stops with the reason.
  auto closed = nettest::ClosedPort::Take();
  ASSERT_TRUE(closed) << closed.error().Message();
  struct Case {
    std::string Name;
    base::Result<Stream> Got;
    std::string Text;
    int Errno;
  };
  auto bg = base::Context::Background();
  auto deadline = DeadlineAfter(5s);
  Case cases[] = {
      {"refused", DialTCP(bg, "127.0.0.1", std::to_string(closed->Port()), deadline),
       fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed->Port()),
       ECONNREFUSED},
      {"no such host", DialTCP(bg, "nonexistent.invalid", "80", deadline),
       "dial tcp: lookup nonexistent.invalid: no such host", 0},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.Got.has_value()) << c.Name;
    EXPECT_EQ(c.Got.error().Message(), c.Text) << c.Name;
    EXPECT_EQ(c.Got.error().Errno(), c.Errno) << c.Name;
  }
}

TEST(DialTest, AnEndedContextOrAPassedDeadlineStopsTheDial) {
  auto l = nettest::Listener::Start([](nettest::Accepted) {});
  ASSERT_TRUE(l.has_value());
  // The child is cancelled before the dial, so the expected text ends in "context canceled" rather
  // than a connect step.
  auto ctx = base::Context::Background()->Child();
  ctx->Cancel();
  auto got = DialTCP(ctx, "127.0.0.1", std::to_string((*l)->Port()), DeadlineAfter(5s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            fmt::format("dial tcp 127.0.0.1:{}: context canceled", (*l)->Port()));

  // The deadline is a second in the past, so the dial must fail as kTimeout even though the
  // listener is up; only the kind is checked, not the text.
  auto late = DialTCP(base::Context::Background(), "localhost", std::to_string((*l)->Port()),
                      Clock::now() - 1s);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(kTimeout)) << late.error().Message();
}

TEST(DialTest, StreamCarriesBytesBothWaysAndShutdownWakesAReader) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<nettest::Accepted> peer;
  // Runs on the listener's thread; the peer is stored under mu and cv is signalled so the wait
  // below returns only once the connection is accepted.
  auto l = nettest::Listener::Start([&](nettest::Accepted a) {
    std::lock_guard lock(mu);
    peer.emplace(std::move(a));
    cv.notify_all();
  });
  ASSERT_TRUE(l.has_value());
  auto s = DialTCP(base::Context::Background(), "localhost", std::to_string((*l)->Port()),
                   DeadlineAfter(5s));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return peer.has_value(); });
  }
  ASSERT_TRUE(s->WriteAll("ping", DeadlineAfter(5s)));
  char buf[4];
  boost::system::error_code ec;
  // asio::read with a fixed 4-byte buffer returns only after all 4 bytes arrive or an error ends
  // it.
  ASSERT_EQ(boost::asio::read(peer->Socket, boost::asio::buffer(buf), ec), 4u) << ec.message();
  EXPECT_EQ(std::string_view(buf, 4), "ping");
  ASSERT_EQ(boost::asio::write(peer->Socket, boost::asio::buffer("pong", 4), ec), 4u);
  std::string got;
  // ReadSome appends at most 16 bytes per call to got; TCP may split "pong", so the loop reads
  // until 4 bytes are in.
  while (got.size() < 4) {
    auto n = s->ReadSome(got, 16, DeadlineAfter(5s));
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ASSERT_GT(*n, 0u);
  }
  EXPECT_EQ(got, "pong");

  // Nothing more comes: only the shutdown ends this read, whenever it lands.
  std::thread reader([&] {
    std::string more;
    auto n = s->ReadSome(more, 16, DeadlineAfter(60s));
    EXPECT_TRUE(n.has_value() && *n == 0);
  });
  // Called from the test thread while the reader thread may be blocked; the reader must see a
  // 0-byte read, and later writes must fail.
  s->Shutdown();
  reader.join();
  EXPECT_FALSE(s->WriteAll("x", DeadlineAfter(5s)));
}

TEST(DialTest, ReadTimeLimit) {
  // The peer is kept open but never writes, so the client's read can only end by its deadline.
  std::optional<nettest::Accepted> peer;
  std::mutex mu;
  auto l = nettest::Listener::Start([&](nettest::Accepted a) {
    std::lock_guard lock(mu);
    peer.emplace(std::move(a));
  });
  ASSERT_TRUE(l.has_value());
  auto s = DialTCP(base::Context::Background(), "127.0.0.1", std::to_string((*l)->Port()),
                   DeadlineAfter(5s));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::string got;
  // The last argument labels the operation: it becomes the prefix of the error text checked below.
  auto n = s->ReadSome(got, 16, Clock::now() + 50ms, "read answer");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "read answer: i/o timeout");
  EXPECT_TRUE(n.error().Is(kTimeout));
}

}  // namespace
}  // namespace net
