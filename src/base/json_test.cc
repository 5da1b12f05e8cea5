/*
 * Tests the JSON helpers: lenient reading across letter case and nulls, type and range errors, the
 * texts of parse errors, ordered compact and indented output, and how invalid UTF-8 in strings and
 * keys is refused by the checked writers but repaired by SerializeRepaired.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Both a null and a missing key succeed and leave nul at "kept".
  ASSERT_TRUE(Read(*obj, "missing", nul));
  EXPECT_EQ(nul, "kept");
}

TEST(JSON, WrongTypesAndBadTextFail) {
  auto obj = *ParseObject(R"({"token":5,"n":"x","f":1.5})");
  std::string s;
  int n = 0;
  EXPECT_EQ(Read(obj, "token", s).error().Message(),
            "json: cannot unmarshal number into field token of type string");
  // A string read into an int and the non-whole 1.5 both fail.
  EXPECT_FALSE(Read(obj, "n", n).has_value());
  EXPECT_FALSE(Read(obj, "f", n).has_value());
  // Numbers far outside the integer range are errors, checked before any
  // conversion (the sanitizer build catches a cast that overflows).
  auto huge = *ParseObject(R"({"a":1e300,"b":-1e300,"c":9.3e18,"d":1e3})");
  int64_t wide = 0;
  // 1e300 and -1e300 are far out of range and 9.3e18 is just past the reader's 9.2e18 bound, while
  // 1e3 is a whole double read as 1000.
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
  // Set through PutOmitEmpty, the empty path is left out, while "token" set directly stays as an
  // empty string; output follows insertion order.
  PutOmitEmpty(o, "sumatraPath", "");
  PutOmitEmpty(o, "copies", int64_t{2});
  o["list"] = bj::array{1, 2};
  o["empty"] = bj::object{};
  EXPECT_EQ(Serialize(o).value(),
            R"({"serverUrl":"https://x","token":"","copies":2,"list":[1,2],"empty":{}})");
  // Members go one per line at two spaces per level, the empty object stays {} on its line, and no
  // line end follows the final brace.
  EXPECT_EQ(SerializeIndented(o).value(),
            "{\n  \"serverUrl\": \"https://x\",\n  \"token\": \"\",\n  \"copies\": 2,\n  \"list\": "
            "[\n    1,\n    2\n  ],\n"
            "  \"empty\": {}\n}");
  EXPECT_EQ(StripBOM("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(StripBOM("{}"), "{}");
}

TEST(JSON, InvalidUTF8IsRefusedNotWritten) {
  const std::string bad = "Bad\xff\xfeName";
  const std::string repaired = "Bad\xef\xbf\xbd\xef\xbf\xbdName";
  struct Case {
    std::string Name;
    bj::value Value;
    std::string Repaired;  // SerializeRepaired's output
  };
  std::vector<Case> cases;
  cases.push_back({"a string", bj::value(bad), "\"" + repaired + "\""});
  cases.push_back({"in an array", bj::array{"ok", bad}, "[\"ok\",\"" + repaired + "\"]"});
  cases.push_back({"a nested value", bj::object{{"printers", bj::array{bj::object{{"name", bad}}}}},
                   "{\"printers\":[{\"name\":\"" + repaired + "\"}]}"});
  // The bad text is a key here, which Repair handles by rebuilding the object while keeping "a"
  // first.
  cases.push_back({"a key", bj::object{{"a", 1}, {bad, 2}}, "{\"a\":1,\"" + repaired + "\":2}"});
  cases.push_back(
      {"a surrogate", bj::value("\xed\xa0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""});
  cases.push_back({"an overlong form", bj::value("\xc0\xaf"), "\"\xef\xbf\xbd\xef\xbf\xbd\""});
  for (const Case& c : cases) {
    auto compact = Serialize(c.Value);
    // Serialize must fail; on an unexpected success the message prints what was written.
    ASSERT_FALSE(compact.has_value()) << c.Name << ": wrote " << *compact;
    EXPECT_TRUE(compact.error().Message().starts_with("json: a string is not valid UTF-8: "))
        << c.Name << ": " << compact.error().Message();
    EXPECT_FALSE(SerializeIndented(c.Value).has_value()) << c.Name;
    // Repair gives the same output for a value wherever it sits: alone, in an array, deep in
    // objects or as a key.
    EXPECT_EQ(SerializeRepaired(c.Value), c.Repaired) << c.Name;
  }
  // The message quotes the bad bytes as escapes, so the error text itself stays valid UTF-8.
  EXPECT_EQ(Serialize(bj::value(bad)).error().Message(),
            R"(json: a string is not valid UTF-8: "Bad\xff\xfeName")");
  // Valid text of any kind goes out, control characters escaped.
  EXPECT_EQ(Serialize(bj::object{{"caf\xc3\xa9", "\xf0\x9f\x96\xa8\x01\xef\xbf\xbd"}}).value(),
            "{\"caf\xc3\xa9\":\"\xf0\x9f\x96\xa8\\u0001\xef\xbf\xbd\"}");
}

TEST(JSON, ParserRefusesInvalidUTF8AndLoneSurrogates) {
  // Every text read as JSON (the app's messages, the state and settings
  // files) is valid UTF-8 because the parser refuses anything else.
  for (std::string_view text : {"\"Bad\xff\xfeName\"", "\"\xed\xa0\x80\"", R"("\ud800")",
                                R"("\udc00x")", R"({"\ud83d":1})"}) {
    EXPECT_FALSE(Parse(text).has_value()) << text;
  }
  // An escaped surrogate pair is valid JSON and combines into one four-byte UTF-8 character,
  // unlike the lone escaped halves refused above.
  EXPECT_EQ(Parse(R"("\ud83d\udda8")")->get_string(), "\xf0\x9f\x96\xa8");
}

}  // namespace
}  // namespace base::json
