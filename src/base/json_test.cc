#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

TEST(JSON, ReadsFieldsLeniently) {
  auto obj = ParseObject(
      R"({"ServerURL":"a","serverurl":"b","count":3,"ok":true,"extra":[1],"nul":null})");
  ASSERT_TRUE(obj.has_value());
  std::string url, nul = "kept";
  int count = 0;
  bool ok = false;
  ASSERT_TRUE(Read(*obj, "serverUrl", url));
  EXPECT_EQ(url, "b");  // the last of the matching keys
  ASSERT_TRUE(Read(*obj, "COUNT", count));
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(Read(*obj, "ok", ok));
  EXPECT_TRUE(ok);
  ASSERT_TRUE(Read(*obj, "nul", nul));
  ASSERT_TRUE(Read(*obj, "missing", nul));
  EXPECT_EQ(nul, "kept");
}

TEST(JSON, WrongTypesAndBadTextFail) {
  auto obj = *ParseObject(R"({"token":5,"n":"x","f":1.5})");
  std::string s;
  int n = 0;
  EXPECT_EQ(Read(obj, "token", s).error().Message(),
            "json: cannot unmarshal number into field token of type string");
  EXPECT_FALSE(Read(obj, "n", n).has_value());
  EXPECT_FALSE(Read(obj, "f", n).has_value());
  // Numbers far outside the integer range are errors, checked before any
  // conversion (the sanitizer build catches a cast that overflows).
  auto huge = *ParseObject(R"({"a":1e300,"b":-1e300,"c":9.3e18,"d":1e3})");
  int64_t wide = 0;
  for (const char* key : {"a", "b", "c"}) EXPECT_FALSE(Read(huge, key, wide).has_value()) << key;
  ASSERT_TRUE(Read(huge, "d", wide).has_value());
  EXPECT_EQ(wide, 1000);
  EXPECT_EQ(ParseObject("[1]").error().Message(), "json: cannot unmarshal array into an object");
  EXPECT_EQ(Parse("").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(Parse("{\"a\":").error().Message(), "unexpected end of JSON input");
  EXPECT_FALSE(Parse("{bad}").has_value());
}

TEST(JSON, WritesInOrderAndIndents) {
  bj::object o;
  o["serverUrl"] = "https://x";
  o["token"] = "";
  PutOmitEmpty(o, "sumatraPath", "");
  PutOmitEmpty(o, "copies", int64_t{2});
  o["list"] = bj::array{1, 2};
  o["empty"] = bj::object{};
  EXPECT_EQ(Serialize(o),
            R"({"serverUrl":"https://x","token":"","copies":2,"list":[1,2],"empty":{}})");
  EXPECT_EQ(SerializeIndented(o),
            "{\n  \"serverUrl\": \"https://x\",\n  \"token\": \"\",\n  \"copies\": 2,\n  \"list\": "
            "[\n    1,\n    2\n  ],\n"
            "  \"empty\": {}\n}");
  EXPECT_EQ(StripBOM("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(StripBOM("{}"), "{}");
}

}  // namespace
}  // namespace base::json
