/*
 * Runs table-driven tests over the text helpers: quoting, duration formatting and parsing, RFC
 * 3339 parsing with offsets and year limits, trimming and case folding, and UTF-8 validation and
 * repair. Each repair case is checked four ways: the repaired output, its validity, agreement
 * between the input's validity and its coming back unchanged, and agreement of the in-place form.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\tb\nc\r", R"("a\tb\nc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xc2\xa0", R"("\u00a0")"},
  };
  // The tables hold raw bytes, so the escaped expectations are written as raw string literals.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.In), c.Want) << c.In;
}

TEST(Duration, FormatsShortForm) {
  struct Case {
    std::chrono::nanoseconds D;
    std::string Want;
  } cases[] = {
      {0ns, "0s"},       {1ns, "1ns"},
      {1500ns, "1.5µs"}, {500ms, "500ms"},
      {1500ms, "1.5s"},  {2min, "2m0s"},
      {1h, "1h0m0s"},    {90min + 30s, "1h30m30s"},
      {-5s, "-5s"},      {100ms + 1ns, "100.000001ms"},
  };
  // 1500ns lands in the microsecond branch, and 100ms + 1ns keeps all six millisecond fraction
  // digits.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.D), c.Want);
}

TEST(Duration, ParsesAndRejects) {
  EXPECT_EQ(*ParseDuration("2m0s"), 2min);
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(*ParseDuration("-300ms"), -300ms);
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  // "5" lacks a unit, "1x" has an unknown one, "s" has no number, and "1.s2" ends in a number with
  // no unit.
  for (const char* bad : {"", "5", "1x", "s", "1.s2"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  // The message quotes both the unit and the whole input.
  EXPECT_EQ(ParseDuration("1x").error().Message(), R"(time: unknown unit "x" in duration "1x")");
}

TEST(RFC3339, ParsesOffsetsAndFormatsUTC) {
  // Formatting in UTC returns the parsed text exactly, fraction included.
  EXPECT_EQ(FormatRFC3339UTC(*ParseRFC3339("2024-05-03T07:00:00.25Z")), "2024-05-03T07:00:00.25Z");
  // Offsets are honoured when parsing.
  EXPECT_EQ(*ParseRFC3339("2024-05-03T09:00:00+02:00"), *ParseRFC3339("2024-05-03T07:00:00Z"));
  // The first two lack a time or a zone, the third has month 13, and "x" is too short.
  for (const char* bad : {"2024-05-03", "2024-05-03T09:00:00", "2024-13-03T09:00:00Z", "x",
                          // Years whose nanoseconds since 1970 do not fit 64 bits.
                          "0001-01-01T00:00:00Z", "1600-06-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // 2261 and 1678 are the last and first accepted years, and both round-trip.
  EXPECT_EQ(FormatRFC3339UTC(*ParseRFC3339("2261-12-31T23:59:59Z")), "2261-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339UTC(*ParseRFC3339("1678-01-01T00:00:00Z")), "1678-01-01T00:00:00Z");
}

TEST(Strings, TrimFoldAndUTF8) {
  EXPECT_EQ(TrimSpace("  \t token \n"), "token");
  // The no-break space is two bytes, and it is trimmed from each end.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\xa0"), "x");
  EXPECT_TRUE(EqualFold("ServerURL", "serverurl"));
  EXPECT_FALSE(EqualFold("token", "tokens"));
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  // ED A0 80 decodes to a surrogate, which DecodeRune refuses.
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
}

TEST(Strings, InvalidUTF8IsRepairedWithReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string In, Want;
  };
  // A truncated sequence gives one replacement. A lead byte that can never start a sequence, or a
  // second byte out of range, gives one replacement per byte: C0 80 gives two, and E0 80 AF gives
  // three.
  const std::vector<Case> cases{
      {"", ""},
      {"Mock", "Mock"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"},
      {"\xef\xbf\xbd", r},                          // U+FFFD itself stays
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},     // U+10FFFF, the last code point
      {"Bad\xff\xfeName", "Bad" + r + r + "Name"},  // the queue name lpadmin accepts
      {"\x80", r},                                  // a lone continuation byte
      {"a\xbf\xbf"
       "b",
       "a" + r + r + "b"},
      {"\xc3", r},      // cut short at the end
      {"\xe2\x82", r},  // one maximal part, one replacement
      {"\xe2\x82"
       "A",
       r + "A"},                            // cut short before ASCII
      {"\xf0\x9f\x96", r},                  // a 4-byte sequence cut short
      {"\xc0\x80", r + r},                  // overlong NUL
      {"\xc1\xbf", r + r},                  // overlong
      {"\xe0\x80\xaf", r + r + r},          // overlong '/'
      {"\xf0\x80\x80\xaf", r + r + r + r},  // overlong '/'
      {"\xed\xa0\x80", r + r + r},          // a high surrogate
      {"\xed\xbf\xbf", r + r + r},          // a low surrogate
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},     // U+D7FF, just below them
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf5\x80\x80\x80", r + r + r + r},
      {"\xfe\xff", r + r},
      {"\xc3\xa9\xc3", "\xc3\xa9" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.In), c.Want) << Quote(c.In);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.In))) << Quote(c.In);
    // An input counts as valid exactly when repair returns it unchanged.
    EXPECT_EQ(ValidUTF8(c.In), c.In == c.Want) << Quote(c.In);
    std::string in_place = c.In;
    // The in-place form must give the same text as ToValidUTF8, whether or not it copies.
    RepairUTF8(in_place);
    EXPECT_EQ(in_place, c.Want) << Quote(c.In);
  }
}

}  // namespace
}  // namespace base
