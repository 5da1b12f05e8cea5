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
  std::mutex mu;
  std::vector<Event> sent;
  base::SysTime now = base::SysTime(std::chrono::seconds(1'700'000'000));
  Reporter reporter{[this](Event e) {
                      std::lock_guard lk(mu);
                      sent.push_back(std::move(e));
                    },
                    [this] { return now; }};
};

TEST(Reporter, SameMessageAtMostOncePerHour) {
  Fixture f;
  f.reporter.Capture("error", "Print failed", {{"job", "a"}});
  f.now += 59min;
  f.reporter.Capture("error", "Print failed", {{"job", "b"}});  // other values do not matter
  f.reporter.Capture("error", "Other failure", {});
  f.now += 1min;  // an hour after the first
  f.reporter.Capture("error", "Print failed", {{"job", "c"}});
  f.now += 30min;
  f.reporter.Capture("error", "Print failed", {});
  ASSERT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(f.sent[0].contexts["velpadro"]["job"], "a");
  EXPECT_EQ(f.sent[1].message, "Other failure");
  EXPECT_EQ(f.sent[2].contexts["velpadro"]["job"], "c");
  EXPECT_EQ(f.sent[2].timestamp, f.now - 30min);
}

TEST(Reporter, KeepsOnlyAllowedAttributesAndScrubsContext) {
  Fixture f;
  f.reporter.SetTag("shop", "old.example");
  f.reporter.SetTag("version", "1");
  f.reporter.Capture("error", "Print failed on \"Zebra\"",
                     {{"job", "j-1"},
                      {"printer", "Zebra"},
                      {"order", "#1001"},
                      {"error", "cannot open D:\\Temp\\label.pdf for #1001"},
                      {"windowsJob", "12"},
                      {"shop", "alice's-shop.example"},
                      {"device", "dev-\"1\""}});
  ASSERT_EQ(f.sent.size(), 1u);
  const Event& e = f.sent[0];
  EXPECT_EQ(e.level, "error");
  EXPECT_EQ(e.message, "Print failed on \"Zebra\"");  // the client's filter scrubs it
  EXPECT_THAT(e.contexts.at("velpadro"),
              ElementsAre(Pair("error", "cannot open <path> for #\xE2\x80\xA6"), Pair("job", "j-1"),
                          Pair("windowsJob", "12")));
  EXPECT_THAT(e.tags, ElementsAre(Pair("device", "dev-\"1\""), Pair("shop", "alice's-shop.example"),
                                  Pair("version", "1")));
  EXPECT_TRUE(e.modules.empty());

  // Tags set later reach later events only.
  f.reporter.SetTag("test", "true");
  EXPECT_EQ(f.sent[0].tags.count("test"), 0u);
  f.reporter.Capture("fatal", "The agent crashed", {});
  EXPECT_EQ(f.sent[1].tags.at("test"), "true");
  EXPECT_EQ(f.sent[1].tags.at("shop"), "old.example");
  EXPECT_EQ(f.sent[1].level, "fatal");
}

TEST(Reporter, NoReporterDoesNothing) {
  Reporter none;
  EXPECT_FALSE(none);
  none.SetTag("a", "b");
  none.Capture("error", "x", {{"job", "1"}});
  none.Recover(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_TRUE(none.Flush());
  EXPECT_FALSE(none.LastFailure());

  auto empty = Reporter::Init("", "", "1.0.0");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(Reporter, UnusableAddressFailsInit) {
  auto r = Reporter::Init("https://example.com", "", "1.0.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot start error reporting (sentryDsn): invalid DSN: no public key before the host");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(ErrDisabled().message(),
            "error reporting is off: set sentryDsn in the agent settings file");
  EXPECT_TRUE(ErrDisabled().Is(kErrDisabled));
}

TEST(Reporter, RecoverReportsTheCrashText) {
  struct Case {
    std::exception_ptr crash;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("map::at at C:\\x\\y")), "map::at at <path>"},
      {std::make_exception_ptr(base::Error("broken #12")), "broken #\xE2\x80\xA6"},
      {std::make_exception_ptr(42), "unknown exception"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.reporter.Recover(c.crash);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].level, "fatal");
    EXPECT_EQ(f.sent[0].message, "The agent crashed");
    EXPECT_EQ(f.sent[0].contexts["velpadro"]["error"], c.text);
  }
  Fixture f;
  f.reporter.Recover(nullptr);
  EXPECT_TRUE(f.sent.empty());
}

TEST(Handler, PassesEveryRecordOnAndReportsErrorsOnly) {
  Fixture f;
  auto mem = std::make_shared<base::MemorySink>();
  auto text = std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{mem});
  auto handler = std::make_shared<Handler>(text, f.reporter);
  base::Logger log = base::Logger(handler).With({{"job", "from-with"}, {"code", "c1"}});

  log.Info("Started");
  log.Warn("Printer paused", {{"error", "x"}});
  EXPECT_TRUE(f.sent.empty());
  log.Error("Print failed",
            {{"job", "j-9"}, {"printer", "P"}, {"error", base::Error("no paper in \"P\"")}});

  std::string out = mem->Contents();
  EXPECT_NE(out.find("msg=Started"), std::string::npos);
  EXPECT_NE(out.find("level=WARN msg=\"Printer paused\""), std::string::npos);
  EXPECT_NE(out.find("level=ERROR msg=\"Print failed\""), std::string::npos);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].level, "error");
  EXPECT_EQ(f.sent[0].message, "Print failed");
  // The record's own "job" overrides the one added with With.
  EXPECT_THAT(f.sent[0].contexts["velpadro"],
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
