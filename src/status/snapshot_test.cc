/*
 * Checks that a Snapshot comes back from Encode then Decode with every field unchanged, that
 * Encode writes its keys in one fixed order on a single line, and that Decode accepts keys of
 * other letter case, unknown keys and a null queue but refuses values of the wrong type. Full
 * builds the snapshot with every field set, and the first two tests share it.
 */
#include "status/snapshot.h"

#include <gtest/gtest.h>

namespace status {
namespace {

using namespace std::chrono_literals;

// Every time has a sub-second part (123456789 ns, 500 ms, 1 ns), so the round trip also proves
// that times keep their nanoseconds.
Snapshot Full() {
  // A fixed base time keeps the encoded output the same on every run.
  base::SysTime t(std::chrono::seconds(1700000000));
  Snapshot s;
  s.Version = "0.5.10";
  s.Protocol = 1;
  s.Problems = {"sumatra_missing"};
  s.Connected = false;
  s.LastContact = t + 123456789ns;
  s.Problem = "no_internet";
  // One printer has two problems and one has none, so both a filled and an empty nested list must
  // survive.
  s.Printers = {{"Zebra", "", true, {"paper_out", "offline"}, 3}, {"HP", "", false, {}, 0}};
  s.PrinterErr = "printers_unavailable";
  s.ServerURL = "https://app.example";
  s.DownloadURL = "https://dl.example/windows";
  // The second item leaves its last two fields empty, so empty values must round-trip as well.
  s.Queue = {records::QueueItem{"j1", "waiting", t + 1s, "paper_out", {"#1001", "Label", "Zebra"}},
             records::QueueItem{"j2", "received", t + 2s, "", {}}};
  s.NextCheck = t + 15s + 500ms;
  s.At = t + 20s + 1ns;
  return s;
}

// Fields are compared one by one so that a failure names the field that changed.
TEST(SnapshotTest, RoundTripKeepsEveryField) {
  Snapshot s = Full();
  auto data = Encode(s);
  ASSERT_TRUE(data);
  auto back = Decode(*data);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Version, s.Version);
  EXPECT_EQ(back->Protocol, s.Protocol);
  EXPECT_EQ(back->Problems, s.Problems);
  EXPECT_EQ(back->Connected, s.Connected);
  EXPECT_EQ(back->LastContact, s.LastContact);
  EXPECT_EQ(back->Problem, s.Problem);
  EXPECT_EQ(back->Printers, s.Printers);
  EXPECT_EQ(back->PrinterErr, s.PrinterErr);
  EXPECT_EQ(back->ServerURL, s.ServerURL);
  EXPECT_EQ(back->DownloadURL, s.DownloadURL);
  EXPECT_EQ(back->Queue, s.Queue);
  EXPECT_EQ(back->NextCheck, s.NextCheck);
  EXPECT_EQ(back->At, s.At);
}

TEST(SnapshotTest, KeysInWireOrder) {
  auto data = Encode(Full());
  ASSERT_TRUE(data);
  // The quotes are part of each key, so "\"problem\"" cannot match inside "\"problems\"".
  const char* keys[] = {"\"version\"",     "\"protocol\"",    "\"problems\"", "\"connected\"",
                        "\"lastContact\"", "\"problem\"",     "\"printers\"", "\"printerError\"",
                        "\"serverUrl\"",   "\"downloadUrl\"", "\"queue\"",    "\"nextCheck\"",
                        "\"at\""};
  size_t pos = 0;
  for (const char* k : keys) {
    // Searching from where the previous key was found makes a key that comes earlier count as
    // missing.
    size_t found = data->find(k, pos);
    ASSERT_NE(found, std::string::npos) << k << " missing or out of order in " << *data;
    pos = found;
  }
  // The encoded snapshot is one line with no newline anywhere.
  EXPECT_EQ(data->find('\n'), std::string::npos);
  // Queue items write jobId, state and since next to each other, in that order.
  EXPECT_NE(data->find(R"({"jobId":"j2","state":"received","since":)"), std::string::npos);
}

TEST(SnapshotTest, DecodeIsLenientOnKeysStrictOnTypes) {
  // "VERSION" and "Connected" still match their fields, the unknown "extra" object is skipped, a
  // null queue decodes as empty, and the absent lastContact stays unset.
  auto s = Decode(R"({"VERSION":"1.0.0","Connected":true,"extra":{"x":1},"queue":null})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Version, "1.0.0");
  EXPECT_TRUE(s->Connected);
  EXPECT_TRUE(s->Queue.empty());
  EXPECT_FALSE(s->LastContact);

  // Each entry is either not JSON at all, including the empty input, or a known key whose value
  // has the wrong type.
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
