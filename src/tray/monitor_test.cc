#include "tray/monitor.h"

#include <gtest/gtest.h>

namespace tray {
namespace {

using Time = Notifier::Time;
using std::chrono::seconds;

appapi::Document doc(bool configured, std::string printer = "") {
  appapi::Document d;
  d.Configured = configured;
  d.Printer.printer_name = std::move(printer);
  return d;
}

// A monitor over scripted answers, counting the documents reads.
struct Fixture {
  std::optional<status::Snapshot> snap;
  std::vector<appapi::Result<std::vector<appapi::Document>>> answers;
  size_t reads = 0;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();

  Monitor make() {
    Options o;
    o.ReadStatus = [this] { return snap; };
    o.Documents = [this](const base::ContextPtr& ctx) {
      EXPECT_TRUE(ctx->Deadline().has_value());  // each read has its time limit
      auto a = answers.at(std::min(reads, answers.size() - 1));
      ++reads;
      return a;
    };
    o.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{sink}));
    return Monitor(o);
  }
};

status::Snapshot connectedWith(std::vector<status::PrinterStatus> printers) {
  status::Snapshot s;
  s.connected = true;
  s.printers = std::move(printers);
  return s;
}

TEST(Monitor, ReadsDocumentsWhenDue) {
  Fixture f;
  status::PrinterStatus a;
  a.name = "a";
  f.snap = connectedWith({a});
  f.answers = {std::vector{doc(true, "a")}};
  Monitor m = f.make();
  auto ctx = base::Context::Background();
  const Time t0 = Time{} + std::chrono::hours(1);

  EXPECT_EQ(m.Run(ctx, t0).St.Code, "ready");
  EXPECT_EQ(f.reads, 1u);  // first connected poll
  m.Run(ctx, t0 + seconds(5));
  m.Run(ctx, t0 + seconds(175));
  EXPECT_EQ(f.reads, 1u);  // younger than three minutes
  m.Run(ctx, t0 + seconds(180));
  EXPECT_EQ(f.reads, 2u);

  // Not connected: no read, and the next connected poll reads at once.
  f.snap->connected = false;
  EXPECT_EQ(m.Run(ctx, t0 + seconds(185)).St.Code, "offline");
  f.snap.reset();
  EXPECT_EQ(m.Run(ctx, t0 + seconds(190)).St.Code, "service_down");
  EXPECT_EQ(f.reads, 2u);
  f.snap = connectedWith({a});
  m.Run(ctx, t0 + seconds(195));
  EXPECT_EQ(f.reads, 3u);
}

TEST(Monitor, FailedReadKeepsTheLastListAndLogsTheCode) {
  Fixture f;
  status::PrinterStatus a;
  a.name = "a";
  f.snap = connectedWith({a});
  f.answers = {std::vector{doc(true, "a")},
               std::unexpected(appapi::Error{.Status = 200, .Code = "bad_response"}),
               std::unexpected(appapi::Error{})};
  Monitor m = f.make();
  auto ctx = base::Context::Background();
  const Time t0 = Time{} + std::chrono::hours(1);

  EXPECT_EQ(m.Run(ctx, t0).St.Code, "ready");
  // Both later reads fail: the configured document stays configured.
  EXPECT_EQ(m.Run(ctx, t0 + seconds(180)).St.Code, "ready");
  EXPECT_EQ(m.Run(ctx, t0 + seconds(185)).St.Code, "ready");  // tried again at once
  EXPECT_EQ(f.reads, 3u);
  std::string log = f.sink->Contents();
  EXPECT_NE(log.find("msg=\"The icon could not read this computer's documents\" code=bad_response"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("code=network"), std::string::npos) << log;
}

TEST(Monitor, NotifierVerdictsComeWithTheState) {
  Fixture f;  // the service never answers
  Monitor m = f.make();
  auto ctx = base::Context::Background();
  const Time t0 = Time{} + std::chrono::hours(1);
  int notified = 0;
  for (int s = 0; s <= 300; s += 5) notified += m.Run(ctx, t0 + seconds(s)).Notify;
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(f.reads, 0u);
}

}  // namespace
}  // namespace tray
