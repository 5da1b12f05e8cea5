#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(Regex, FullAndPartialMatch) {
  struct Case {
    std::string Pattern;
    std::string Text;
    bool Full;
    bool Partial;
  };
  const Case cases[] = {
      {R"(\d+)", "123", true, true},
      {R"(\d+)", "a123b", false, true},
      {R"(^/a/[^/]+$)", "/a/b", true, true},
      {R"(^/a/[^/]+$)", "/a/b/c", false, false},
      // "^" and "$" hold at the ends of the text only, not at line breaks.
      {R"(^b$)", "a\nb\nc", false, false},
      {R"(a.b)", "a\nb", false, false},
      {R"((?i)[a-z]:\\)", "C:\\", true, true},
      {R"([a-z]:\\)", "C:\\", false, false},
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    Regex re(c.Pattern);
    ASSERT_TRUE(re.ok()) << c.Pattern;
    EXPECT_EQ(re.FullMatch(c.Text).value(), c.Full) << c.Pattern << " on " << c.Text;
    EXPECT_EQ(re.PartialMatch(c.Text).value(), c.Partial) << c.Pattern << " on " << c.Text;
  }
}

TEST(Regex, Groups) {
  Regex re(R"(request id is (\S+)-(\d+)( x)? )");
  std::vector<std::string> groups;
  ASSERT_TRUE(re.PartialMatch("request id is Mock-A-12 (1 file(s))", &groups).value());
  EXPECT_EQ(groups, (std::vector<std::string>{"Mock-A", "12", ""}));
  EXPECT_FALSE(re.PartialMatch("request id is Mock", &groups).value());
}

TEST(Regex, ReplaceAll) {
  Regex re(R"((^|[\s(=])/[^\s"'()]+)");
  EXPECT_EQ(re.ReplaceAll("open /a/b and (/c) x=/d", "$1<path>").value(),
            "open <path> and (<path>) x=<path>");
  EXPECT_EQ(Regex("#\\d+").ReplaceAll("#1 #22 #", "#$$").value(), "#$ #$ #");
  EXPECT_EQ(Regex("x").ReplaceAll("", "y").value(), "");
}

TEST(Regex, InvalidPatternIsAnErrorOnEveryCall) {
  Regex re("(a");
  EXPECT_FALSE(re.ok());
  ASSERT_FALSE(re.FullMatch("a").has_value());
  EXPECT_NE(re.FullMatch("a").error().Message().find("invalid regular expression"),
            std::string::npos);
  EXPECT_FALSE(re.PartialMatch("a").has_value());
  EXPECT_FALSE(re.ReplaceAll("a", "b").has_value());
}

// A backtracking engine can take exponential time on nested repetition:
// the library gives up and the call returns an error instead of throwing.
TEST(Regex, PathologicalInputIsAnError) {
  Regex re("(a+)+b");
  std::string text(40, 'a');
  auto full = re.FullMatch(text);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Code(), "regex_limit");
  EXPECT_FALSE(re.PartialMatch(text).has_value());
  EXPECT_FALSE(re.ReplaceAll(text, "x").has_value());
}

// A long repetition of an alternation overflowed std::regex's recursion:
// 30,000 characters match without exhausting the stack.
TEST(Regex, LongInput) {
  std::string text;
  for (int i = 0; i < 15000; i++) text += "ab";
  EXPECT_TRUE(Regex("(?:a|b)*").FullMatch(text).value());
  std::string quoted = "\"" + std::string(30000, 'q') + "\" tail";
  EXPECT_EQ(Regex(R"("[^"]*"|'[^']*')").ReplaceAll(quoted, "\"\"").value(), "\"\" tail");
}

}  // namespace
}  // namespace base
