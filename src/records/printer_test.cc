/*
 * Checks that the PrinterStatus JSON form keeps a fixed key order and round-trips. It also checks
 * that reading ignores key case and unknown keys but rejects values of the wrong type.
 */
#include "records/printer.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace records {
namespace {

TEST(PrinterStatus, JSONFormRoundTrips) {
  struct Case {
    PrinterStatus S;
    std::string Want;
  };
  // The expected strings pin the key order as name, label, default, problems, jobs. Label appears
  // only in the third case, the one where it is not empty.
  const std::vector<Case> cases = {
      // No problem is written as an empty list, not left out.
      {{.Name = "P"}, R"({"name":"P","default":false,"problems":[],"jobs":0})"},
      {{.Name = "Mock", .IsDefault = true, .Jobs = 2},
       R"({"name":"Mock","default":true,"problems":[],"jobs":2})"},
      {{.Name = "Mock",
        .Label = "Front desk",
        .IsDefault = true,
        .Problems = {"paper_out"},
        .Jobs = 2},
       R"({"name":"Mock","label":"Front desk","default":true,"problems":["paper_out"],"jobs":2})"},
  };
  for (const Case& c : cases) {
    std::string text = base::json::Serialize(PrinterStatusToJSON(c.S)).value();
    EXPECT_EQ(text, c.Want);
    // Parse's result is dereferenced without a check; each Want here is valid JSON.
    auto back = PrinterStatusFromJSON(*base::json::Parse(text));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.S) << text;
  }
}

TEST(PrinterStatus, ReadIsLenientOnKeysStrictOnTypes) {
  auto s = PrinterStatusFromJSON(
      *base::json::Parse(R"({"NAME":"Zebra","Default":true,"problems":null,"x":[1]})"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, (PrinterStatus{.Name = "Zebra", .IsDefault = true}));

  // Each input has exactly one fault: either a top level that is not an object, or one key holding
  // the wrong type.
  for (const char* bad : {R"([])", R"("P")", R"({"name":5})", R"({"default":"yes"})",
                          R"({"problems":["a",1]})", R"({"jobs":"2"})", R"({"label":{}})"}) {
    EXPECT_FALSE(PrinterStatusFromJSON(*base::json::Parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace records
