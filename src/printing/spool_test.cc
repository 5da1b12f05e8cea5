/*
 * Table-driven tests of the pure mapping code: reason keywords and Windows status bits to problem
 * words, job states through Interpret, precedence between job bits and printer problems, and the
 * JSON forms of Info and SpoolRef. Each row names its case or prints its input on failure.
 * Expected word lists are compared whole, so they pin down contents and order alike. No test talks
 * to a scheduler.
 */
#include "printing/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace printing {
namespace {

using Words = std::vector<std::string>;

// Covers severity stripping, the media- fallback, the -error fallback, media-low as no problem and
// the fixed output order.
TEST(Spool, PrinterProblems) {
  struct Case {
    const char* What;
    int State;
    Words Reasons;
    bool Accepting;
    Words Want;
  };
  // In "order fixed", state 5 adds paused, x-error gives error and not accepting adds
  // not_available, all sorted into kProblemOrder with duplicates gone.
  const std::vector<Case> cases = {
      {"idle", 3, {"none"}, true, {}},
      {"disabled", 5, {"paused"}, true, {"paused"}},
      {"stopped without reason", 5, {}, true, {"paused"}},
      {"media empty", 4, {"media-empty"}, true, {"paper_out"}},
      {"media needed with severity", 3, {"media-needed-error"}, true, {"paper_out"}},
      {"jam", 3, {"media-jam-error"}, true, {"paper_jam"}},
      {"offline report", 3, {"offline-report"}, true, {"offline"}},
      {"door and cover once", 3, {"door-open-warning", "cover-open"}, true, {"door_open"}},
      {"toner",
       3,
       {"toner-empty-error", "marker-supply-low-report"},
       true,
       {"toner_low", "no_toner"}},
      {"marker empty", 3, {"marker-supply-empty-warning"}, true, {"no_toner"}},
      {"output full", 3, {"output-area-full"}, true, {"output_bin_full"}},
      {"tray missing and other media fault",
       3,
       {"input-tray-missing", "media-misfeed-error"},
       true,
       {"paper_problem"}},
      {"media low is no problem", 3, {"media-low-report"}, true, {}},
      {"other error", 3, {"fuser-over-temp-error"}, true, {"error"}},
      {"other warning", 3, {"fuser-over-temp-warning", "cups-insecure-filter-warning"}, true, {}},
      {"not accepting", 3, {}, false, {"not_available"}},
      {"order fixed",
       5,
       {"door-open", "media-empty", "offline", "paused", "toner-low", "x-error"},
       false,
       {"paused", "error", "paper_out", "offline", "not_available", "toner_low", "door_open"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Problems(c.State, c.Reasons, c.Accepting), c.Want) << c.What;
}

// One row per table bit shows each bit maps to its own word.
TEST(Spool, StatusBitProblems) {
  struct Case {
    uint32_t Status, Attributes;
    std::vector<std::string> Want;
  };
  const std::vector<Case> cases = {
      {0, 0, {}},
      // Two bits of one word give it once; work-offline adds nothing more.
      {0x2 | 0x80 | 0x200000, 0x400, {"error", "offline"}},
      {0, 0x400, {"offline"}},
      {0x1, 0, {"paused"}},
      {0x8, 0, {"paper_jam"}},
      {0x10, 0, {"paper_out"}},
      {0x40, 0, {"paper_problem"}},
      {0x800, 0, {"output_bin_full"}},
      {0x1000, 0, {"not_available"}},
      {0x20000, 0, {"toner_low"}},
      {0x40000, 0, {"no_toner"}},
      {0x100000, 0, {"user_intervention"}},
      {0x200000, 0, {"error"}},
      {0x400000, 0, {"door_open"}},
      // Busy, printing, warming up, power save: no word.
      {0x200 | 0x400 | 0x10000 | 0x1000000, 0, {}},
      // Table order, not bit order of the caller's mind.
      {0x400000 | 0x10 | 0x1, 0x400, {"paused", "paper_out", "door_open", "offline"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusBitProblems(c.Status, c.Attributes), c.Want)
        << std::hex << c.Status << " " << c.Attributes;
  }
}

// Runs each IPP job-state through JobStatusBits and Interpret with no printer problems, so only
// the job bits decide.
TEST(Spool, JobStateBits) {
  struct Case {
    int State;
    SpoolState Want;  // with no printer problems
  };
  const std::vector<Case> cases = {
      {3, {}},                     // pending
      {4, {.Waiting = "paused"}},  // held
      {5, {}},                     // processing
      {6, {}},                     // stopped
      {7, {.Cancelled = true}},    // canceled
      {8, {.Cancelled = true}},    // aborted
      {9, {.Done = true}},         // completed
  };
  for (const Case& c : cases) {
    // SpoolJob's members in order are ID, Document and Status; Created stays 0.
    EXPECT_EQ(Interpret(SpoolJob{1, "d", JobStatusBits(c.State)}, {}), c.Want) << c.State;
  }
}

TEST(Spool, Interpret) {
  struct Case {
    const char* What;
    std::optional<SpoolJob> Job;
    Words Problems;
    SpoolState Want;
  };
  // Builds a job whose only varying part is its status bits.
  auto job = [](uint32_t status) { return SpoolJob{7, "doc", status}; };
  // 0x1080 is kJobPrinted|kJobComplete, 0x104 is kJobDeleting|kJobDeleted and 0x41 is
  // kJobPaperOut|kJobPaused.
  const std::vector<Case> cases = {
      {"gone", std::nullopt, {"paused"}, {.Done = true}},
      {"printed on a paused printer", job(0x1080), {"paused"}, {.Done = true}},
      {"deleting", job(0x104), {}, {.Cancelled = true}},
      {"paper out before paused", job(0x41), {}, {.Waiting = "paper_out"}},
      {"offline", job(0x20), {}, {.Waiting = "offline"}},
      {"user intervention", job(0x400), {}, {.Waiting = "user_intervention"}},
      {"blocked", job(0x200), {}, {.Waiting = "error"}},
      {"printing, door open", job(0x10), {"toner_low", "door_open"}, {.Waiting = "door_open"}},
      {"printing, toner low only", job(0x10), {"toner_low"}, {}},
      {"precedence",
       job(0),
       {"error", "not_available", "paper_jam", "offline"},
       {.Waiting = "offline"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Interpret(c.Job, c.Problems), c.Want) << c.What;
}

// The first form pins the standard papers' names, sizes and order, with trays as null; the label
// key is absent because Label is empty.
TEST(Spool, JSONForms) {
  Info i{.Name = "Raw", .Papers = StandardPapers()};
  EXPECT_EQ(
      base::json::Serialize(InfoToJSON(i)).value(),
      R"({"name":"Raw","default":false,"trays":null,"papers":[{"name":"A4","width":2100,"height":2970},)"
      R"({"name":"Letter","width":2159,"height":2794},{"name":"4 x 6 in","width":1016,"height":1524}]})");
  i.Trays = std::vector<std::string>{"tray-1"};
  i.Papers = {Paper{"A4", 2100, 2970}};
  EXPECT_EQ(
      base::json::Serialize(InfoToJSON(i)).value(),
      R"({"name":"Raw","default":false,"trays":["tray-1"],"papers":[{"name":"A4","width":2100,"height":2970}]})");

  // The largest uint32 job ID must survive a round trip through the int64 read.
  SpoolRef r{"Mock", 4294967295u, "Invoice #1"};
  std::string ref = base::json::Serialize(SpoolRefToJSON(r)).value();
  EXPECT_EQ(ref, R"({"printer":"Mock","winJobId":4294967295,"document":"Invoice #1"})");
  auto rback = SpoolRefFromJSON(*base::json::Parse(ref));
  ASSERT_TRUE(rback);
  EXPECT_EQ(*rback, r);
  // -1 and 2^32 lie just outside the uint32 range, and both must be rejected.
  EXPECT_FALSE(SpoolRefFromJSON(*base::json::Parse(R"({"winJobId":-1})")));
  EXPECT_FALSE(SpoolRefFromJSON(*base::json::Parse(R"({"winJobId":4294967296})")));
}

}  // namespace
}  // namespace printing
