/*
 * Tests the report-test command with a transport that captures posts instead of sending them. One
 * test checks the text log line and the single envelope: its URL, level, message, environment, tag
 * and scrubbed context. The other checks three failures: reporting off, a missing settings file,
 * and a refused post. The fixture writes the settings file into a temporary folder, adding the DSN
 * and a "staging" environment only when a DSN is given.
 */
#include "app/reporttest.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/files.h"
#include "base/json.h"

namespace app {
namespace {

namespace bj = boost::json;

class ReportTestCommand : public ::testing::Test {
 protected:
  std::string WriteSettings(const std::string& dsn) {
    std::string path = base::JoinPath(dir_, "agent.json");
    std::string text = R"({"serverUrl":"https://app.example","token":"0123456789abcdefghij0123")";
    if (!dsn.empty()) text += R"(,"sentryDsn":")" + dsn + R"(","sentryEnvironment":"staging")";
    text += "}";
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }

  base::ScopedTempDir tmp_{"errreport-cmd-"};
  const std::string dir_ = tmp_.Path();
};

// The event payload of an envelope (its third line).
bj::object Payload(const std::string& envelope) {
  // An envelope is lines separated by newlines, and the event is everything after the second
  // newline.
  auto first = envelope.find('\n');
  auto second = envelope.find('\n', first + 1);
  auto obj = base::json::ParseObject(envelope.substr(second + 1));
  EXPECT_TRUE(obj) << envelope;
  return obj ? *obj : bj::object{};
}

TEST_F(ReportTestCommand, SendsTheScrubbedTestError) {
  // The posts are kept under a mutex, in case the reporter calls the transport from another
  // thread, and they are read under the same mutex afterwards.
  std::mutex mu;
  std::vector<errreport::Post> posts;
  auto out = std::make_shared<base::MemorySink>();
  auto st = ReportTest(WriteSettings("https://key1@reports.example/5"), out,
                       [&](const base::ContextPtr&, const errreport::Post& p) {
                         std::lock_guard lk(mu);
                         posts.push_back(p);
                         return base::Ok();
                       });
  ASSERT_TRUE(st) << st.error().Message();

  EXPECT_NE(out->Contents().find(
                "level=ERROR msg=\"Test error from the Velpadro agent\" job=test-job order=#1001"),
            std::string::npos)
      << out->Contents();
  std::lock_guard lk(mu);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].URL, "https://reports.example/api/5/envelope/");
  bj::object ev = Payload(posts[0].Body);
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["logentry"].as_object()["formatted"], "Test error from the Velpadro agent");
  EXPECT_EQ(ev["environment"], "staging");
  EXPECT_EQ(ev["tags"], (bj::object{{"test", "true"}}));
  // The path becomes "<path>" and the quoted printer name becomes a placeholder. Only error and
  // job are carried in this context, not order.
  EXPECT_EQ(ev["contexts"].as_object()["velpadro"],
            (bj::object{{"error", "test only: <path> on \"\xE2\x80\xA6\""}, {"job", "test-job"}}));
}

TEST_F(ReportTestCommand, FailsWhenOffUnreadableOrNotDelivered) {
  // This transport accepts every post, so the first two cases fail before any delivery is
  // attempted.
  auto never = [](const base::ContextPtr&, const errreport::Post&) -> base::Status {
    return base::Ok();
  };
  auto off = ReportTest(WriteSettings(""), std::make_shared<base::MemorySink>(), never);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(),
            "error reporting is off: set sentryDsn in the agent settings file");

  auto missing =
      ReportTest(base::JoinPath(dir_, "none.json"), std::make_shared<base::MemorySink>(), never);
  ASSERT_FALSE(missing);
  // A missing settings file keeps its not-exist error all the way through the command.
  EXPECT_TRUE(missing.error().IsNotExist());

  auto refused = ReportTest(WriteSettings("https://key1@reports.example/5"),
                            std::make_shared<base::MemorySink>(),
                            [](const base::ContextPtr&, const errreport::Post&) -> base::Status {
                              return base::Failf("the report service answered 403");
                            });
  ASSERT_FALSE(refused);
  // A refused post is wrapped in the command's own prefix, so the service's answer still shows.
  EXPECT_EQ(refused.error().Message(),
            "the test error could not be sent: the report service answered 403");
}

}  // namespace
}  // namespace app
