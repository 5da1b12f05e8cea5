/*
 * Tests Monitor over scripted answers: Fixture serves a fixed snapshot and a list of documents
 * results, counts reads and captures the log in memory. The tests follow the three-minute
 * documents schedule, reconnects, failed reads keeping the last list, and a single notification
 * while the service stays silent.
 */
#include "tray/monitor.h"

#include <gtest/gtest.h>

namespace tray {
namespace {

using Time = Notifier::Time;
using std::chrono::seconds;

appapi::Document Doc(bool configured, std::string printer = "") {
  appapi::Document d;
  d.Configured = configured;
  d.Printer.PrinterName = std::move(printer);
  return d;
}

// A monitor over scripted answers, counting the documents reads.
struct Fixture {
  std::optional<status::Snapshot> Snap;
  std::vector<appapi::Result<std::vector<appapi::Document>>> Answers;
  size_t Reads = 0;
  std::shared_ptr<base::MemorySink> Sink = std::make_shared<base::MemorySink>();

  Monitor Make() {
    Options o;
    o.ReadStatus = [this] { return Snap; };
    o.Documents = [this](const base::ContextPtr& ctx) {
      EXPECT_TRUE(ctx->Deadline().has_value());  // each read has its time limit
      // Past the end of Answers the last one repeats; Answers needs at least one entry.
      auto a = Answers.at(std::min(Reads, Answers.size() - 1));
      ++Reads;
      return a;
    };
    o.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{Sink}));
    return Monitor(o);
  }
};

status::Snapshot ConnectedWith(std::vector<records::PrinterStatus> printers) {
  status::Snapshot s;
  s.Connected = true;
  s.Printers = std::move(printers);
  return s;
}

TEST(Monitor, ReadsDocumentsWhenDue) {
  Fixture f;
  records::PrinterStatus a;
  a.Name = "a";
  f.Snap = ConnectedWith({a});
  f.Answers = {std::vector{Doc(true, "a")}};
  Monitor m = f.Make();
  auto ctx = base::Context::Background();
  const Time t0 = Time{} + std::chrono::hours(1);

  EXPECT_EQ(m.Run(ctx, t0).St.Code, "ready");
  EXPECT_EQ(f.Reads, 1u);  // first connected poll
  m.Run(ctx, t0 + seconds(5));
  m.Run(ctx, t0 + seconds(175));
  EXPECT_EQ(f.Reads, 1u);  // younger than three minutes
  // 180 s meets kDocumentsEvery exactly, and the comparison is inclusive.
  m.Run(ctx, t0 + seconds(180));
  EXPECT_EQ(f.Reads, 2u);

  // Not connected: no read, and the next connected poll reads at once.
  f.Snap->Connected = false;
  // A snapshot marked disconnected reads as offline; no snapshot at all reads as service_down.
  EXPECT_EQ(m.Run(ctx, t0 + seconds(185)).St.Code, "offline");
  f.Snap.reset();
  EXPECT_EQ(m.Run(ctx, t0 + seconds(190)).St.Code, "service_down");
  EXPECT_EQ(f.Reads, 2u);
  f.Snap = ConnectedWith({a});
  // This poll is due only because the previous one was disconnected: the last read is just 15 s
  // old.
  m.Run(ctx, t0 + seconds(195));
  EXPECT_EQ(f.Reads, 3u);
}

TEST(Monitor, FailedReadKeepsTheLastListAndLogsTheCode) {
  Fixture f;
  records::PrinterStatus a;
  a.Name = "a";
  f.Snap = ConnectedWith({a});
  // The second answer carries a code; the third has none and is logged as network.
  f.Answers = {std::vector{Doc(true, "a")},
               std::unexpected(appapi::Error{.Status = 200, .Code = "bad_response"}),
               std::unexpected(appapi::Error{})};
  Monitor m = f.Make();
  auto ctx = base::Context::Background();
  const Time t0 = Time{} + std::chrono::hours(1);

  EXPECT_EQ(m.Run(ctx, t0).St.Code, "ready");
  // Both later reads fail: the configured document stays configured.
  EXPECT_EQ(m.Run(ctx, t0 + seconds(180)).St.Code, "ready");
  // A failed read leaves docs_at_ at t0, so at 185 s it is still past three minutes and reads
  // again.
  EXPECT_EQ(m.Run(ctx, t0 + seconds(185)).St.Code, "ready");  // tried again at once
  EXPECT_EQ(f.Reads, 3u);
  std::string log = f.Sink->Contents();
  EXPECT_NE(log.find("msg=\"The icon could not read this computer's documents\" code=bad_response"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("code=network"), std::string::npos) << log;
}

TEST(Monitor, NotifierVerdictsComeWithTheState) {
  Fixture f;  // the service never answers
  Monitor m = f.Make();
  auto ctx = base::Context::Background();
  const Time t0 = Time{} + std::chrono::hours(1);
  int notified = 0;
  // Sixty-one polls over five minutes with no snapshot; the Notify flags are summed.
  for (int s = 0; s <= 300; s += 5) notified += m.Run(ctx, t0 + seconds(s)).Notify;
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(f.Reads, 0u);
}

}  // namespace
}  // namespace tray
