/*
 * Tests the board's transitions, how session errors are classified, and the snapshot the board
 * builds along with its JSON form. It also tests a snapshot producer that adds the queue once a
 * queue source is set. The transition test replays a list of events on a fresh board for each case
 * and checks the four observable values. The snapshot tests pin the clock through the board's Now
 * field, so times can be compared exactly.
 */
#include "status/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/source.h"

namespace status {
namespace {

using namespace std::chrono_literals;

// One call to make on the board; Code is used only by the disconnect and refine kinds.
struct Event {
  enum Kind { kConnected, kDisconnected, kRefine, kClearFinding } Kind;
  std::string Code;
};
Event Conn() { return {Event::kConnected, ""}; }
Event Disc(std::string c) { return {Event::kDisconnected, std::move(c)}; }
Event Ref(std::string c) { return {Event::kRefine, std::move(c)}; }
Event Clear() { return {Event::kClearFinding, ""}; }

// A named event sequence, with the connection, problem, refined flag and token refusal expected
// after it.
struct TransitionCase {
  const char* Name;
  std::vector<Event> Events;
  bool Connected;
  std::string Problem;
  bool Refined;
  bool TokenRefused;
};

TEST(BoardTest, Transitions) {
  // Example: "refine after unauthorized" records a network failure and a no_internet finding. Then
  // "unauthorized" replaces the finding and clears refined, so the later server_error finding is
  // ignored and TokenRefused holds.
  const TransitionCase cases[] = {
      {"fresh", {}, false, "", false, false},
      {"connected", {Conn()}, true, "", false, false},
      {"refine network",
       {Conn(), Disc("network"), Ref("no_internet")},
       false,
       "no_internet",
       true,
       false},
      {"network keeps finding",
       {Conn(), Disc("network"), Ref("no_internet"), Disc("network")},
       false,
       "no_internet",
       true,
       false},
      {"unauthorized replaces finding",
       {Conn(), Disc("network"), Ref("no_internet"), Disc("network"), Disc("unauthorized")},
       false,
       "unauthorized",
       false,
       true},
      {"refine after unauthorized",
       {Disc("network"), Ref("no_internet"), Disc("unauthorized"), Ref("server_error")},
       false,
       "unauthorized",
       false,
       true},
      {"refine while connected",
       {Disc("network"), Conn(), Ref("server_error")},
       true,
       "",
       false,
       false},
      {"refine after update_required",
       {Disc("update_required"), Ref("no_internet")},
       false,
       "update_required",
       false,
       false},
      {"refine before any failure", {Ref("no_internet")}, false, "", false, false},
      {"refine twice",
       {Disc("network"), Ref("no_internet"), Ref("server_unreachable")},
       false,
       "server_unreachable",
       true,
       false},
      {"clear finding",
       {Disc("network"), Ref("server_error"), Clear()},
       false,
       "network",
       false,
       false},
      {"clear unrefined", {Disc("network"), Clear()}, false, "network", false, false},
      {"clear while connected",
       {Disc("network"), Ref("no_internet"), Conn(), Clear()},
       true,
       "",
       false,
       false},
      {"connected forgets finding",
       {Disc("network"), Ref("no_internet"), Conn(), Disc("network")},
       false,
       "network",
       false,
       false},
      {"new session after refusal", {Disc("unauthorized"), Conn()}, true, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new board for each case, so no state carries over from one sequence to the next.
    Board b("1.2.3");
    for (const auto& e : c.Events) {
      switch (e.Kind) {
        case Event::kConnected:
          b.Connected();
          break;
        case Event::kDisconnected:
          b.Disconnected(e.Code);
          break;
        case Event::kRefine:
          b.Refine(e.Code);
          break;
        case Event::kClearFinding:
          b.ClearFinding();
          break;
      }
    }
    EXPECT_EQ(b.IsConnected(), c.Connected);
    EXPECT_EQ(b.Problem(), c.Problem);
    EXPECT_EQ(b.Refined(), c.Refined);
    EXPECT_EQ(b.TokenRefused(), c.TokenRefused);
  }
}

TEST(BoardTest, CodeOfSessionErrors) {
  // The wrapped cases expect Code to find the inner message inside the wrapping error's text.
  base::Error refused("the app refused this agent's token");
  base::Error newer("the app requires a newer Velpadro agent");
  struct {
    const char* Name;
    std::optional<base::Error> Err;
    std::string Want;
  } cases[] = {
      {"none", std::nullopt, "network"},
      {"refused", refused, "unauthorized"},
      {"refused wrapped", base::Error::Wrap("session ended", refused), "unauthorized"},
      {"newer", newer, "update_required"},
      {"newer wrapped", base::Error::Wrap("hub", newer), "update_required"},
      {"timeout", base::Error("cannot reach the app: i/o timeout"), "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A case without an error passes nullptr, which Code treats as a network failure.
    EXPECT_EQ(Code(c.Err ? &*c.Err : nullptr), c.Want);
  }
}

TEST(BoardTest, SnapshotOfFreshBoard) {
  Board b("0.5.10");
  // A fixed clock makes "at" predictable; the expected text has every optional key left out and
  // both lists written as [].
  b.Now = [] { return base::SysTime(std::chrono::seconds(1700000000)); };
  auto json = Encode(b.Snapshot({}));
  ASSERT_TRUE(json);
  std::string at = base::FormatRFC3339(base::SysTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ(*json, R"({"version":"0.5.10","protocol":0,"problems":[],"connected":false,)"
                   R"("printers":[],"queue":[],"at":")" +
                       at + R"("})");
}

TEST(BoardTest, SnapshotCarriesBoardAndPrinters) {
  Board b("0.5.10");
  b.ServerURL = "https://app.example";
  b.DownloadURL = "https://dl.example/windows";
  b.Protocol = 1;
  b.Problems = {"sumatra_missing"};
  base::SysTime t0(std::chrono::seconds(1700000000));
  base::SysTime t = t0;
  // The clock captures t by reference, so advancing t moves the board's time without replacing
  // Now.
  b.Now = [&t] { return t; };
  b.Connected();
  // Disconnecting 90 seconds later changes only the state: lastContact stays t0 while At becomes
  // t0 plus 90 seconds.
  t += 90s;
  b.Disconnected("network");

  std::vector<records::PrinterStatus> printers = {{"Zebra", "", true, {"paper_out"}, 2}};
  // Any printer error yields the fixed "printers_unavailable" text; the error's own message is not
  // carried.
  base::Error query_err("cannot read the printers' state: down");
  Snapshot s = b.Snapshot(printers, &query_err);
  EXPECT_EQ(s.Version, "0.5.10");
  EXPECT_EQ(s.Protocol, 1);
  EXPECT_THAT(s.Problems, testing::ElementsAre("sumatra_missing"));
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Problem, "network");
  EXPECT_EQ(s.LastContact, t0);  // kept while disconnected
  EXPECT_EQ(s.At, t);
  EXPECT_EQ(s.Printers, printers);
  EXPECT_EQ(s.PrinterErr, "printers_unavailable");
  EXPECT_EQ(s.ServerURL, "https://app.example");
  EXPECT_EQ(s.DownloadURL, "https://dl.example/windows");
}

class FakeQueue : public QueueSource {
 public:
  // Stamps the single item with the time it is given, so the test can see which time the producer
  // passes.
  std::vector<records::QueueItem> Queue(base::SysTime now) const override {
    return {records::QueueItem{"j1", "received", now, "", {"#1001", "Packing slip", ""}}};
  }
  std::optional<base::SysTime> NextCheck() const override { return Next; }
  std::optional<base::SysTime> Next;
};

TEST(BoardTest, ProducerAddsQueueOnceClientIsSet) {
  auto board = std::make_shared<Board>("1.0.0");
  base::SysTime t(std::chrono::seconds(1800000000));
  board->Now = [t] { return t; };
  auto holder = std::make_shared<QueueSourceHolder>();
  // The printer source succeeds on its first call and fails on every later one, so the second
  // snapshot also checks the error path.
  int calls = 0;
  auto produce = SnapshotProducer(
      board,
      [&calls]() -> base::Result<std::vector<records::PrinterStatus>> {
        if (++calls == 1) return std::vector<records::PrinterStatus>{{"A", "", false, {}, 0}};
        return base::Failf("cannot read the printers' state: boom");
      },
      holder);

  // Before the holder has a source, the snapshot has no queue and no next check.
  Snapshot before = produce();
  EXPECT_TRUE(before.Queue.empty());
  EXPECT_FALSE(before.NextCheck);
  EXPECT_EQ(before.Printers.size(), 1u);
  EXPECT_EQ(before.PrinterErr, "");

  auto fake = std::make_shared<FakeQueue>();
  fake->Next = t + 5s;
  holder->Set(fake);
  Snapshot after = produce();
  ASSERT_EQ(after.Queue.size(), 1u);
  // The test expects the producer to pass the board's fixed clock to Queue, so the item's Since
  // equals t.
  EXPECT_EQ(after.Queue[0].Since, t);
  EXPECT_EQ(after.NextCheck, t + 5s);
  EXPECT_TRUE(after.Printers.empty());
  EXPECT_EQ(after.PrinterErr, "printers_unavailable");
}

}  // namespace
}  // namespace status
