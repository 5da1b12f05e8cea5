/*
 * Tests line format and quoting, DEBUG filtering, a failing sink beside a working one, the
 * discarding default logger, and how an Error chain is searched.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Log, FormatsLinesAndQuotesValues) {
  Record r;
  r.Time = *ParseRFC3339("2024-05-03T07:00:00.25Z");
  r.Level = Level::kWarn;
  r.Msg = "Job failed";
  r.Attrs = {{"job", "j-1"},    {"error", Error("printer \"X\" is off")},
             {"retryIn", 2min}, {"n", 3},
             {"empty", ""},     {"eq", "a=b"},
             {"path", "C:\\x"}};
  std::string line = FormatRecord(r);
  // The expected time text comes from the same formatter, so the check does not hard-code it.
  std::string time = FormatRFC3339Millis(r.Time);
  EXPECT_EQ(
      line,
      "time=" + time +
          R"( level=WARN msg="Job failed" job=j-1 error="printer \"X\" is off" retryIn=2m0s n=3)"
          R"( empty="" eq="a=b" path=C:\x)"
          "\n");
  // Valid UTF-8 stays bare, while a newline forces quotes and an escape.
  EXPECT_EQ(FormatValue("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(FormatValue("a\nb"), R"("a\nb")");
}

class FailingSink : public Sink {
 public:
  Result<size_t> Write(std::string_view) override { return Fail(Error("disk full")); }
};

TEST(Log, DebugDroppedAndFailingSinkDoesNotStopOthers) {
  auto mem = std::make_shared<MemorySink>();
  auto handler = std::make_shared<TextHandler>(
      std::vector<std::shared_ptr<Sink>>{std::make_shared<FailingSink>(), mem});
  Logger log(handler);
  log.Debug("Hidden");
  log.With({{"role", "agent"}}).Info("Started", {{"version", "0.1.0"}});
  std::string out = mem->Contents();
  EXPECT_EQ(out.find("Hidden"), std::string::npos);
  // The With attribute role comes before the call's own version.
  EXPECT_NE(out.find("level=INFO msg=Started role=agent version=0.1.0\n"), std::string::npos);
  Logger().Error("goes nowhere");  // a default logger discards
}

TEST(Error, ChainsAreSearchable) {
  static const ErrorTag k_down{"down"};
  Error inner = Error::FromErrno(2);
  Error mid =
      Error::Wrap("cannot read the agent settings file /x", inner).WithCode("config_missing");
  // Message joins each layer with ": ", while the code, the tag and the not-exist check are all
  // found through the wrapped layers.
  Error top = Error::Wrap("start", Error(mid).Tagged(k_down));
  EXPECT_EQ(top.Message(),
            "start: cannot read the agent settings file /x: No such file or directory");
  EXPECT_TRUE(top.IsNotExist());
  EXPECT_EQ(top.FirstCode(), "config_missing");
  EXPECT_NE(top.FindCode("config_missing"), nullptr);
  EXPECT_EQ(top.FindCode("other"), nullptr);
  EXPECT_TRUE(top.Is(k_down));
}

}  // namespace
}  // namespace base
