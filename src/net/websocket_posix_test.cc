// The WebSocket client's write time limit against a server that stops
// reading. Linux only for now: under Wine this case hung in two of four
// runs (in the wait for the stalled server's first unread bytes or after),
// which is not yet understood.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "net/websocket.h"
#include "nettest/wsserver.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::unique_ptr<nettest::WsServer> StartServer() {
  auto s = nettest::WsServer::Start();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return std::move(*s);
}

std::unique_ptr<WebSocket> MustDial(const std::string& url) {
  auto ws = WebSocket::Dial(base::Context::Background(), url, {});
  EXPECT_TRUE(ws.has_value()) << ws.error().Message();
  return ws ? std::move(*ws) : nullptr;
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
}

}  // namespace
}  // namespace net
