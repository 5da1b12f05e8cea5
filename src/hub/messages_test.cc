/*
 * Checks the wire form of hub messages: key order and left-out empty keys in reports, the
 * heartbeat's printer list and its cap, and that a job's keys match in any letter case, with the
 * last match winning.
 */
#include "hub/messages.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace hub {
namespace {

TEST(Messages, ReportsKeepKeyOrderAndLeaveEmptyKeysOut) {
  struct Case {
    Report R;
    std::string Want;
  };
  for (const Case& c : std::vector<Case>{
           {{"spooled", "j1", "", ""}, R"({"type":"spooled","jobId":"j1"})"},
           {{"failed", "j1", "print_failed", ""},
            R"({"type":"failed","jobId":"j1","code":"print_failed"})"},
           {{"waiting", "j1", "", "paper_out"},
            R"({"type":"waiting","jobId":"j1","reason":"paper_out"})"},
           {{"waiting", "j1", "", ""}, R"({"type":"waiting","jobId":"j1"})"},
       }) {
    EXPECT_EQ(EncodeReport(c.R), c.Want);
  }
  // The quote inside the job ID is escaped in the output.
  EXPECT_EQ(EncodeReceived({"a\"b"}), R"({"type":"received","jobId":"a\"b"})");
}

TEST(Messages, HeartbeatPrintersAlwaysPresentAndCutTo50) {
  Heartbeat h;
  h.Version = "1.2.3";
  // With no printers the key still appears, as an empty list.
  EXPECT_EQ(EncodeHeartbeat(h), R"({"type":"heartbeat","version":"1.2.3","printers":[]})");

  h.Problems = {"sumatra_missing", "spooler_unavailable"};
  h.OS = "linux";
  h.UpdateFailed = "1.3.0";
  // 60 printers exceed the cap of 50; the 50th written is P49, so the first ones are the ones
  // kept.
  for (int i = 0; i < 60; ++i)
    h.Printers.push_back(printing::Status{.Name = "P" + std::to_string(i)});
  auto o = HeartbeatToJSON(h);
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "version", "printers", "problems", "os",
                                            "updateFailed"}));
  ASSERT_EQ(o["printers"].as_array().size(), 50u);
  EXPECT_EQ(o["printers"].as_array()[49].as_object().at("name").as_string(), "P49");
}

TEST(Messages, JobIsReadWithoutRegardToKeyCase) {
  // "JobID" and "jobid" both match "jobId" and the later one wins; "TYPE" matches "type", and the
  // printer object's keys also match in any case.
  auto j =
      ParseJob(R"({"TYPE":"job","JobID":"x","jobid":"j9","DocumentName":"Label","orderName":"#7",
                      "unknown":[1,2],"printer":{"PrinterName":"Front","copies":2},"pdf":"Zg=="})");
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_EQ(j->JobID, "j9");  // the last of keys that match wins
  EXPECT_EQ(j->DocumentName, "Label");
  EXPECT_EQ(j->Printer.PrinterName, "Front");
  EXPECT_EQ(j->Printer.Copies, 2);
  EXPECT_EQ(j->PDF, "Zg==");
  EXPECT_EQ(LabelOf(*j), (JobLabel{"#7", "Label", "Front"}));

  // A number where text is expected is refused, both for "jobId" and for "pdf".
  EXPECT_FALSE(ParseJob(R"({"type":"job","jobId":5})").has_value());
  EXPECT_FALSE(ParseJob(R"({"type":"job","jobId":"a","pdf":7})").has_value());
  // Without `with_pdf` a valid "pdf" string is accepted but not copied.
  auto no_pdf = JobFromJSON(*base::json::Parse(R"({"jobId":"a","pdf":"Zg=="})"), false);
  ASSERT_TRUE(no_pdf.has_value());
  EXPECT_EQ(no_pdf->PDF, "");
}

}  // namespace
}  // namespace hub
