/*
 * Tests the reporter's hourly limit, its attribute filtering and tags, its disabled state, its
 * startup errors and crash capture, and the log handler that forwards error records to it. Each
 * test builds a Fixture. The fixture's reporter hands every event to a callback that stores it in
 * Sent, and reads the time from Now. A test therefore moves the clock by adding to Now, then
 * checks what was sent.
 */
#include "errreport/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errreport/handler.h"

namespace errreport {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

// A reporter over a fake clock that keeps what it sends.
struct Fixture {
  std::mutex Mu;
  std::vector<Event> Sent;
  // Fixed start time; tests advance it with += and the reporter reads it through the clock lambda
  // below.
  base::SysTime Now = base::SysTime(std::chrono::seconds(1'700'000'000));
  errreport::Reporter Reporter{[this](Event e) {
                                 std::lock_guard lk(Mu);
                                 Sent.push_back(std::move(e));
                               },
                               [this] { return Now; }};
};

// Trace: at 0 min "Print failed" is sent. At 59 min the same text is dropped although its job
// differs, while "Other failure" is sent. At 60 min it is sent again, so a full hour is enough. At
// 90 min it is dropped, as the hour counts from the last sent one at 60 min, not the first.
TEST(Reporter, SameMessageAtMostOncePerHour) {
  Fixture f;
  f.Reporter.Capture("error", "Print failed", {{"job", "a"}});
  f.Now += 59min;
  f.Reporter.Capture("error", "Print failed", {{"job", "b"}});  // other values do not matter
  f.Reporter.Capture("error", "Other failure", {});
  f.Now += 1min;  // an hour after the first
  f.Reporter.Capture("error", "Print failed", {{"job", "c"}});
  f.Now += 30min;
  f.Reporter.Capture("error", "Print failed", {});
  ASSERT_EQ(f.Sent.size(), 3u);
  EXPECT_EQ(f.Sent[0].Contexts["velpadro"]["job"], "a");
  EXPECT_EQ(f.Sent[1].Message, "Other failure");
  EXPECT_EQ(f.Sent[2].Contexts["velpadro"]["job"], "c");
  EXPECT_EQ(f.Sent[2].Timestamp, f.Now - 30min);
}

// Of the attributes, job, error and windowsJob land in the velpadro context, and shop and device
// become tags. The attribute's shop wins over SetTag's for this event only. Printer and order are
// dropped. Only the error value is scrubbed here: the path becomes <path> and #1001 the ellipsis
// form.
TEST(Reporter, KeepsOnlyAllowedAttributesAndScrubsContext) {
  Fixture f;
  f.Reporter.SetTag("shop", "old.example");
  f.Reporter.SetTag("version", "1");
  f.Reporter.Capture("error", "Print failed on \"Zebra\"",
                     {{"job", "j-1"},
                      {"printer", "Zebra"},
                      {"order", "#1001"},
                      {"error", "cannot open D:\\Temp\\label.pdf for #1001"},
                      {"windowsJob", "12"},
                      {"shop", "alice's-shop.example"},
                      {"device", "dev-\"1\""}});
  ASSERT_EQ(f.Sent.size(), 1u);
  const Event& e = f.Sent[0];
  EXPECT_EQ(e.Level, "error");
  EXPECT_EQ(e.Message, "Print failed on \"Zebra\"");  // the client's filter scrubs it
  EXPECT_THAT(e.Contexts.at("velpadro"),
              ElementsAre(Pair("error", "cannot open <path> for #\xE2\x80\xA6"), Pair("job", "j-1"),
                          Pair("windowsJob", "12")));
  EXPECT_THAT(e.Tags, ElementsAre(Pair("device", "dev-\"1\""), Pair("shop", "alice's-shop.example"),
                                  Pair("version", "1")));
  EXPECT_TRUE(e.Modules.empty());

  // Tags set later reach later events only.
  f.Reporter.SetTag("test", "true");
  // Sent holds its own events, so a later SetTag leaves the first one unchanged.
  EXPECT_EQ(f.Sent[0].Tags.count("test"), 0u);
  f.Reporter.Capture("fatal", "The agent crashed", {});
  EXPECT_EQ(f.Sent[1].Tags.at("test"), "true");
  // The first event's shop attribute did not stick: the tag set with SetTag comes back.
  EXPECT_EQ(f.Sent[1].Tags.at("shop"), "old.example");
  EXPECT_EQ(f.Sent[1].Level, "fatal");
}

// A default-built reporter is false and every call does nothing; Flush still reports success and
// there is no last failure.
TEST(Reporter, NoReporterDoesNothing) {
  Reporter none;
  EXPECT_FALSE(none);
  none.SetTag("a", "b");
  none.Capture("error", "x", {{"job", "1"}});
  none.Recover(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_TRUE(none.Flush());
  EXPECT_FALSE(none.LastFailure());

  // An empty DSN is not an error: Init succeeds and gives a disabled reporter.
  auto empty = Reporter::Init("", "", "1.0.0");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// A DSN with no public key fails Init; the error names the sentryDsn setting and keeps the
// parser's error as its cause.
TEST(Reporter, UnusableAddressFailsInit) {
  auto r = Reporter::Init("https://example.com", "", "1.0.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "cannot start error reporting (sentryDsn): invalid DSN: no public key before the host");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(ErrDisabled().Message(),
            "error reporting is off: set sentryDsn in the agent settings file");
  EXPECT_TRUE(ErrDisabled().Is(kErrDisabled));
}

// Any crash becomes one fatal "The agent crashed" event whose error context holds the scrubbed
// exception text. A non-exception value gives "unknown exception", and a null pointer sends
// nothing.
TEST(Reporter, RecoverReportsTheCrashText) {
  struct Case {
    std::exception_ptr Crash;
    std::string Text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("map::at at C:\\x\\y")), "map::at at <path>"},
      {std::make_exception_ptr(base::Error("broken #12")), "broken #\xE2\x80\xA6"},
      {std::make_exception_ptr(42), "unknown exception"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Reporter.Recover(c.Crash);
    ASSERT_EQ(f.Sent.size(), 1u);
    EXPECT_EQ(f.Sent[0].Level, "fatal");
    EXPECT_EQ(f.Sent[0].Message, "The agent crashed");
    EXPECT_EQ(f.Sent[0].Contexts["velpadro"]["error"], c.Text);
  }
  Fixture f;
  f.Reporter.Recover(nullptr);
  EXPECT_TRUE(f.Sent.empty());
}

// Every record reaches the local text log, but only Error records are reported. Attributes added
// with With merge with the record's, printer is dropped and the base::Error value is scrubbed.
TEST(Handler, PassesEveryRecordOnAndReportsErrorsOnly) {
  Fixture f;
  auto mem = std::make_shared<base::MemorySink>();
  auto text = std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{mem});
  auto handler = std::make_shared<Handler>(text, f.Reporter);
  base::Logger log = base::Logger(handler).With({{"job", "from-with"}, {"code", "c1"}});

  log.Info("Started");
  log.Warn("Printer paused", {{"error", "x"}});
  EXPECT_TRUE(f.Sent.empty());
  log.Error("Print failed",
            {{"job", "j-9"}, {"printer", "P"}, {"error", base::Error("no paper in \"P\"")}});

  std::string out = mem->Contents();
  EXPECT_NE(out.find("msg=Started"), std::string::npos);
  EXPECT_NE(out.find("level=WARN msg=\"Printer paused\""), std::string::npos);
  EXPECT_NE(out.find("level=ERROR msg=\"Print failed\""), std::string::npos);
  ASSERT_EQ(f.Sent.size(), 1u);
  EXPECT_EQ(f.Sent[0].Level, "error");
  EXPECT_EQ(f.Sent[0].Message, "Print failed");
  // The record's own "job" overrides the one added with With.
  EXPECT_THAT(f.Sent[0].Contexts["velpadro"],
              ElementsAre(Pair("code", "c1"), Pair("error", "no paper in \"\xE2\x80\xA6\""),
                          Pair("job", "j-9")));

  // Without a reporter the handler only writes the local log.
  auto mem2 = std::make_shared<base::MemorySink>();
  base::Logger plain(std::make_shared<Handler>(
      std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{mem2}),
      Reporter()));
  plain.Error("Local only");
  EXPECT_NE(mem2->Contents().find("msg=\"Local only\""), std::string::npos);
}

}  // namespace
}  // namespace errreport
