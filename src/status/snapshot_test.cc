#include "status/snapshot.h"

#include <gtest/gtest.h>

namespace status {
namespace {

using namespace std::chrono_literals;

Snapshot Full() {
  base::SysTime t(std::chrono::seconds(1700000000));
  Snapshot s;
  s.version = "0.5.10";
  s.protocol = 1;
  s.problems = {"sumatra_missing"};
  s.connected = false;
  s.last_contact = t + 123456789ns;
  s.problem = "no_internet";
  s.printers = {{"Zebra", "", true, {"paper_out", "offline"}, 3}, {"HP", "", false, {}, 0}};
  s.printer_err = "printers_unavailable";
  s.server_url = "https://app.example";
  s.download_url = "https://dl.example/windows";
  s.queue = {QueueItem{"j1", "waiting", t + 1s, "paper_out", {"#1001", "Label", "Zebra"}},
             QueueItem{"j2", "received", t + 2s, "", {}}};
  s.next_check = t + 15s + 500ms;
  s.at = t + 20s + 1ns;
  return s;
}

void ExpectSameQueue(const std::vector<QueueItem>& got, const std::vector<QueueItem>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].JobID, want[i].JobID);
    EXPECT_EQ(got[i].State, want[i].State);
    EXPECT_EQ(got[i].Since, want[i].Since);
    EXPECT_EQ(got[i].Reason, want[i].Reason);
    EXPECT_EQ(got[i].Label, want[i].Label);
  }
}

TEST(SnapshotTest, RoundTripKeepsEveryField) {
  Snapshot s = Full();
  auto data = Encode(s);
  ASSERT_TRUE(data);
  auto back = Decode(*data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->version, s.version);
  EXPECT_EQ(back->protocol, s.protocol);
  EXPECT_EQ(back->problems, s.problems);
  EXPECT_EQ(back->connected, s.connected);
  EXPECT_EQ(back->last_contact, s.last_contact);
  EXPECT_EQ(back->problem, s.problem);
  EXPECT_EQ(back->printers, s.printers);
  EXPECT_EQ(back->printer_err, s.printer_err);
  EXPECT_EQ(back->server_url, s.server_url);
  EXPECT_EQ(back->download_url, s.download_url);
  ExpectSameQueue(back->queue, s.queue);
  EXPECT_EQ(back->next_check, s.next_check);
  EXPECT_EQ(back->at, s.at);
}

TEST(SnapshotTest, KeysInWireOrder) {
  auto data = Encode(Full());
  ASSERT_TRUE(data);
  const char* keys[] = {"\"version\"",     "\"protocol\"",    "\"problems\"", "\"connected\"",
                        "\"lastContact\"", "\"problem\"",     "\"printers\"", "\"printerError\"",
                        "\"serverUrl\"",   "\"downloadUrl\"", "\"queue\"",    "\"nextCheck\"",
                        "\"at\""};
  size_t pos = 0;
  for (const char* k : keys) {
    size_t found = data->find(k, pos);
    ASSERT_NE(found, std::string::npos) << k << " missing or out of order in " << *data;
    pos = found;
  }
  EXPECT_EQ(data->find('\n'), std::string::npos);
  EXPECT_NE(data->find(R"({"jobId":"j2","state":"received","since":)"), std::string::npos);
}

TEST(SnapshotTest, DecodeIsLenientOnKeysStrictOnTypes) {
  auto s = Decode(R"({"VERSION":"1.0.0","Connected":true,"extra":{"x":1},"queue":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->version, "1.0.0");
  EXPECT_TRUE(s->connected);
  EXPECT_TRUE(s->queue.empty());
  EXPECT_FALSE(s->last_contact);

  const char* bad[] = {
      "not json",
      "",
      R"({"connected":"yes"})",
      R"({"printers":{}})",
      R"({"printers":[{"name":5}]})",
      R"({"queue":[{"since":"soon"}]})",
      R"({"lastContact":"yesterday"})",
      R"({"problems":[1]})",
      R"({"queue":[{"order":3}]})",
  };
  for (const char* b : bad) {
    EXPECT_FALSE(Decode(b)) << b;
  }
}

}  // namespace
}  // namespace status
