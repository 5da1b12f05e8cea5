/*
 * Checks the queue item and job label JSON forms: which keys are written and in what order, that
 * every field round-trips, and that reading ignores key case but rejects wrong types.
 */
#include "records/queue.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace records {
namespace {

using namespace std::chrono_literals;

// Takes Serialize's result with value(); these objects come straight from the writers under test.
std::string Str(const boost::json::object& o) { return base::json::Serialize(o).value(); }

// Returns keys in object order, so comparing the vectors checks both which keys are written and
// their order.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(QueueItem, WritesLabelKeysFlatAndOnlyWhenSet) {
  // With an empty reason and label, only the three always-present keys are written.
  QueueItem q{"j1", "received", base::SysTime{}, "", {}};
  EXPECT_EQ(Str(QueueItemToJSON(q)), R"({"jobId":"j1","state":"received","since":")" +
                                         base::FormatRFC3339(base::SysTime{}) + R"("})");
  q.State = "waiting";
  q.Reason = "paper_out";
  q.Label = {"#1001", "Packing slip", "Front"};
  EXPECT_EQ(Keys(QueueItemToJSON(q)), (std::vector<std::string>{"jobId", "state", "since", "reason",
                                                                "order", "document", "printer"}));
  // Only the non-empty label field gets a key.
  q.Label = {"", "Packing slip", ""};
  EXPECT_EQ(Keys(JobLabelToJSON(q.Label)), (std::vector<std::string>{"document"}));
}

TEST(QueueItem, RoundTripKeepsEveryField) {
  // Adding 1s + 5ns to t makes the round trip keep sub-second time down to the nanosecond through
  // the RFC 3339 text.
  base::SysTime t(std::chrono::seconds(1700000000));
  const std::vector<QueueItem> items = {
      {"j1", "waiting", t + 1s + 5ns, "paper_out", {"#1001", "Label", "Zebra"}},
      {"j2", "received", t, "", {}},
      {"j3", "in_printer", t, "", {"", "Invoice", ""}},
  };
  for (const QueueItem& q : items) {
    auto back = QueueItemFromJSON(QueueItemToJSON(q));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, q) << q.JobID;
    auto label = JobLabelFromJSON(JobLabelToJSON(q.Label));
    ASSERT_TRUE(label) << label.error().Message();
    EXPECT_EQ(*label, q.Label) << q.JobID;
  }
}

TEST(QueueItem, ReadIsLenientOnKeysStrictOnTypes) {
  auto q =
      QueueItemFromJSON(*base::json::Parse(R"({"JOBID":"j","Order":"#1","since":null,"x":1})"));
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(*q, (QueueItem{.JobID = "j", .Label = {.Order = "#1"}}));

  // Each input has one fault. "soon" is a string the RFC 3339 parser rejects; the rest have wrong
  // JSON types, including label keys read at the item's level.
  for (const char* bad :
       {R"([])", R"({"jobId":1})", R"({"state":true})", R"({"since":"soon"})", R"({"since":5})",
        R"({"reason":[]})", R"({"order":3})", R"({"document":{}})", R"({"printer":false})"}) {
    EXPECT_FALSE(QueueItemFromJSON(*base::json::Parse(bad))) << bad;
  }
  // JobLabelFromJSON rejects a value that is not an object too.
  EXPECT_FALSE(JobLabelFromJSON(*base::json::Parse("7")));
}

}  // namespace
}  // namespace records
