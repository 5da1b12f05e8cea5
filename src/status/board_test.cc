#include "status/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/source.h"

namespace status {
namespace {

using namespace std::chrono_literals;

struct Event {
  enum Kind { kConnected, kDisconnected, kRefine, kClearFinding } kind;
  std::string code;
};
Event Conn() { return {Event::kConnected, ""}; }
Event Disc(std::string c) { return {Event::kDisconnected, std::move(c)}; }
Event Ref(std::string c) { return {Event::kRefine, std::move(c)}; }
Event Clear() { return {Event::kClearFinding, ""}; }

struct TransitionCase {
  const char* name;
  std::vector<Event> events;
  bool connected;
  std::string problem;
  bool refined;
  bool token_refused;
};

TEST(BoardTest, Transitions) {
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
    SCOPED_TRACE(c.name);
    Board b("1.2.3");
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Event::kConnected:
          b.Connected();
          break;
        case Event::kDisconnected:
          b.Disconnected(e.code);
          break;
        case Event::kRefine:
          b.Refine(e.code);
          break;
        case Event::kClearFinding:
          b.ClearFinding();
          break;
      }
    }
    EXPECT_EQ(b.connected(), c.connected);
    EXPECT_EQ(b.problem(), c.problem);
    EXPECT_EQ(b.refined(), c.refined);
    EXPECT_EQ(b.TokenRefused(), c.token_refused);
  }
}

TEST(BoardTest, CodeOfSessionErrors) {
  base::Error refused("the app refused this agent's token");
  base::Error newer("the app requires a newer Velpadro agent");
  struct {
    const char* name;
    std::optional<base::Error> err;
    std::string want;
  } cases[] = {
      {"none", std::nullopt, "network"},
      {"refused", refused, "unauthorized"},
      {"refused wrapped", base::Error::Wrap("session ended", refused), "unauthorized"},
      {"newer", newer, "update_required"},
      {"newer wrapped", base::Error::Wrap("hub", newer), "update_required"},
      {"timeout", base::Error("cannot reach the app: i/o timeout"), "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(c.err ? &*c.err : nullptr), c.want);
  }
}

TEST(BoardTest, SnapshotOfFreshBoard) {
  Board b("0.5.10");
  b.now = [] { return base::SysTime(std::chrono::seconds(1700000000)); };
  auto json = Encode(b.Snapshot({}));
  ASSERT_TRUE(json);
  std::string at = base::FormatRFC3339(base::SysTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ(*json, R"({"version":"0.5.10","protocol":0,"problems":[],"connected":false,)"
                   R"("printers":[],"queue":[],"at":")" +
                       at + R"("})");
}

TEST(BoardTest, SnapshotCarriesBoardAndPrinters) {
  Board b("0.5.10");
  b.server_url = "https://app.example";
  b.download_url = "https://dl.example/windows";
  b.protocol = 1;
  b.problems = {"sumatra_missing"};
  base::SysTime t0(std::chrono::seconds(1700000000));
  base::SysTime t = t0;
  b.now = [&t] { return t; };
  b.Connected();
  t += 90s;
  b.Disconnected("network");

  std::vector<PrinterStatus> printers = {{"Zebra", "", true, {"paper_out"}, 2}};
  base::Error query_err("cannot read the printers' state: down");
  Snapshot s = b.Snapshot(printers, &query_err);
  EXPECT_EQ(s.version, "0.5.10");
  EXPECT_EQ(s.protocol, 1);
  EXPECT_THAT(s.problems, testing::ElementsAre("sumatra_missing"));
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.problem, "network");
  EXPECT_EQ(s.last_contact, t0);  // kept while disconnected
  EXPECT_EQ(s.at, t);
  EXPECT_EQ(s.printers, printers);
  EXPECT_EQ(s.printer_err, "printers_unavailable");
  EXPECT_EQ(s.server_url, "https://app.example");
  EXPECT_EQ(s.download_url, "https://dl.example/windows");
}

class FakeQueue : public QueueSource {
 public:
  std::vector<QueueItem> Queue(base::SysTime now) const override {
    return {QueueItem{"j1", "received", now, "", {"#1001", "Packing slip", ""}}};
  }
  std::optional<base::SysTime> NextCheck() const override { return next; }
  std::optional<base::SysTime> next;
};

TEST(BoardTest, ProducerAddsQueueOnceClientIsSet) {
  auto board = std::make_shared<Board>("1.0.0");
  base::SysTime t(std::chrono::seconds(1800000000));
  board->now = [t] { return t; };
  auto holder = std::make_shared<QueueSourceHolder>();
  int calls = 0;
  auto produce = SnapshotProducer(
      board,
      [&calls]() -> base::Result<std::vector<PrinterStatus>> {
        if (++calls == 1) return std::vector<PrinterStatus>{{"A", "", false, {}, 0}};
        return base::Failf("cannot read the printers' state: boom");
      },
      holder);

  Snapshot before = produce();
  EXPECT_TRUE(before.queue.empty());
  EXPECT_FALSE(before.next_check);
  EXPECT_EQ(before.printers.size(), 1u);
  EXPECT_EQ(before.printer_err, "");

  auto fake = std::make_shared<FakeQueue>();
  fake->next = t + 5s;
  holder->Set(fake);
  Snapshot after = produce();
  ASSERT_EQ(after.queue.size(), 1u);
  EXPECT_EQ(after.queue[0].Since, t);
  EXPECT_EQ(after.next_check, t + 5s);
  EXPECT_TRUE(after.printers.empty());
  EXPECT_EQ(after.printer_err, "printers_unavailable");
}

}  // namespace
}  // namespace status
