/*
 * Checks the IPP codec against wire octets built by hand. Encode must produce an exact byte
 * string, and Decode must read a sample printer list with additional values, ranges, language
 * strings and nested collections. Decode must also refuse malformed, truncated and oversized
 * messages with the expected error text. Piece, Bytes, Attr, Int and MediaCol assemble those
 * octets without using Encode. Further tests cover the deadline, the success range and the status
 * names.
 */
#include "printing/cups/ipp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace printing::ipp {
namespace {

// Octets written out one by one, with text runs in between.
struct Piece {
  // An int becomes one octet, so Bytes({0, 2, "de"}) mixes raw numbers and text; the implicit
  // constructors let both sit in one initializer list.
  Piece(int octet) : S(1, static_cast<char>(octet)) {}
  Piece(const char* text) : S(text) {}
  std::string S;
};

// Concatenates the pieces in order.
std::string Bytes(std::initializer_list<Piece> pieces) {
  std::string out;
  for (const Piece& p : pieces) out += p.S;
  return out;
}

// One attribute value on the wire: tag, name length, name, value length,
// value.
std::string Attr(uint8_t tag, std::string_view name, std::string_view octets) {
  // Both lengths are two octets big-endian. An empty name makes the item an additional value or an
  // item inside a collection.
  std::string out(1, static_cast<char>(tag));
  out += static_cast<char>(name.size() >> 8);
  out += static_cast<char>(name.size() & 0xff);
  out += name;
  out += static_cast<char>(octets.size() >> 8);
  out += static_cast<char>(octets.size() & 0xff);
  out += octets;
  return out;
}

// Writes four octets big-endian through an unsigned cast, so negative numbers come out in two's
// complement: 258 gives 00 00 01 02.
std::string Int(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return Bytes({static_cast<int>(u >> 24), static_cast<int>((u >> 16) & 0xff),
                static_cast<int>((u >> 8) & 0xff), static_cast<int>(u & 0xff)});
}

// A media-col value: its size and, when given, a top margin. `name` is
// empty for an additional value.
std::string MediaCol(std::string_view name, int32_t x, int32_t y, int margin) {
  // Lays out a begin-collection named `name`, then a media-size member holding a nested collection
  // of x-dimension and y-dimension. A margin of zero or more adds a media-top-margin member, and a
  // negative margin leaves it out; the closing end follows either way.
  std::string out = Attr(kBeginCollection, name, "");
  out += Attr(kMemberName, "", "media-size");
  out += Attr(kBeginCollection, "", "");
  out += Attr(kMemberName, "", "x-dimension") + Attr(kInteger, "", Int(x));
  out += Attr(kMemberName, "", "y-dimension") + Attr(kInteger, "", Int(y));
  out += Attr(kEndCollection, "", "");
  if (margin >= 0)
    out += Attr(kMemberName, "", "media-top-margin") + Attr(kInteger, "", Int(margin));
  out += Attr(kEndCollection, "", "");
  return out;
}

// Version 2.0, status 0 (successful-ok) and request ID 9.
const std::string kHeader = Bytes({2, 0, 0, 0, 0, 0, 0, 9});

// A Get-Printers style response with two printers.
std::string Response() {
  // The second printer-group delimiter starts a new group even though it repeats the tag. "paused"
  // is an additional value of printer-state-reasons. The second MediaCol has an empty name, so it
  // is the second value of media-col-database, and it has no margin. The name-with-language value
  // is "de" plus ten octets of UTF-8 text.
  return kHeader + Bytes({kOperationGroup}) + Attr(kCharset, "attributes-charset", "utf-8") +
         Attr(kLanguage, "attributes-natural-language", "en") + Bytes({kPrinterGroup}) +
         Attr(kName, "printer-name", "office") + Attr(kEnum, "printer-state", Int(4)) +
         Attr(kKeyword, "printer-state-reasons", "media-empty-error") +
         Attr(kKeyword, "", "paused") + Attr(kRange, "copies-supported", Int(1) + Int(9999)) +
         Attr(kNameWithLanguage, "printer-info", Bytes({0, 2, "de", 0, 10, "B\xc3\xbcro Nord"})) +
         MediaCol("media-col-database", 21000, 29700, 0) + MediaCol("", 10000, 15000, -1) +
         Bytes({kPrinterGroup}) + Attr(kName, "printer-name", "lager") + Bytes({kEndOfAttributes});
}

TEST(Ipp, EncodesTheWireForm) {
  // Request supplies the charset and language, which come first in the expected octets.
  Message m = Request(kGetJobs);
  m.RequestID = 0x01020304;
  m.Add(kOperationGroup, kURI, "printer-uri", "ipp://localhost/printers/a");
  // 258 must come out as 0, 0, 1, 2, which checks the order of the two low octets.
  m.Add(kOperationGroup, kInteger, "limit", 258);
  m.AddBool(kOperationGroup, "my-jobs", true);
  m.Add(kOperationGroup, kKeyword, "requested-attributes", {"job-id", "job-state"});
  // The job group opens a new delimiter, 0x02, after the operation attributes.
  m.Add(kJobGroup, kName, "job-name", "n");

  // 0x0a is Get-Jobs, and each text length matches its string, for example 18 for
  // attributes-charset and 26 for the URI.
  const std::string want = Bytes({
      2,
      0,
      0x00,
      0x0a,
      0x01,
      0x02,
      0x03,
      0x04,  // version 2.0, Get-Jobs, request ID
      0x01,  // operation attributes
      0x47,
      0,
      18,
      "attributes-charset",
      0,
      5,
      "utf-8",
      0x48,
      0,
      27,
      "attributes-natural-language",
      0,
      2,
      "en",
      0x45,
      0,
      11,
      "printer-uri",
      0,
      26,
      "ipp://localhost/printers/a",
      0x21,
      0,
      5,
      "limit",
      0,
      4,
      0,
      0,
      1,
      2,
      0x22,
      0,
      7,
      "my-jobs",
      0,
      1,
      1,
      0x44,
      0,
      20,
      "requested-attributes",
      0,
      6,
      "job-id",
      0x44,
      0,
      0,
      0,
      9,
      "job-state",  // an additional value: no name
      0x02,         // job attributes
      0x42,
      0,
      8,
      "job-name",
      0,
      1,
      "n",
      0x03,  // end of attributes
  });
  EXPECT_EQ(Encode(m), want);
}

TEST(Ipp, DecodesAResponse) {
  // The octets after the end tag stand for a document and must be ignored.
  auto m = Decode(Response() + "%PDF-1.4 what follows the attributes");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Code, kOk);
  EXPECT_EQ(m->RequestID, 9u);
  // Two printer delimiters give two printer groups, not one merged group.
  ASSERT_EQ(m->Groups.size(), 3u);
  EXPECT_EQ(m->Groups[0].Tag, kOperationGroup);
  EXPECT_EQ(m->Groups[1].Tag, kPrinterGroup);
  EXPECT_EQ(m->Groups[2].Tag, kPrinterGroup);
  ASSERT_NE(m->Groups[2].Find("printer-name"), nullptr);
  EXPECT_EQ(m->Groups[2].Find("printer-name")->Text(), "lager");
  // The second printer group holds only its own attribute.
  EXPECT_EQ(m->Groups[2].Attrs.size(), 1u);

  const Group& g = m->Groups[1];
  ASSERT_NE(g.Find("printer-name"), nullptr);
  EXPECT_EQ(g.Find("printer-name")->Text(), "office");
  const Attribute* state = g.Find("printer-state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->Values[0].Tag, kEnum);
  EXPECT_EQ(state->Int(), 4);
  const Attribute* reasons = g.Find("printer-state-reasons");
  ASSERT_NE(reasons, nullptr);
  ASSERT_EQ(reasons->Values.size(), 2u);
  EXPECT_EQ(reasons->Text(0), "media-empty-error");
  EXPECT_EQ(reasons->Text(1), "paused");
  const Attribute* copies = g.Find("copies-supported");
  ASSERT_NE(copies, nullptr);
  EXPECT_EQ(copies->Values[0].Int, 1);
  EXPECT_EQ(copies->Values[0].Upper, 9999);
  const Attribute* info = g.Find("printer-info");
  ASSERT_NE(info, nullptr);
  // The language is dropped and the value is reported as a plain name.
  EXPECT_EQ(info->Values[0].Tag, kName);
  EXPECT_EQ(info->Text(), "B\xc3\xbcro Nord");

  const Attribute* db = g.Find("media-col-database");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->Values.size(), 2u);
  struct Want {
    int32_t X, Y;
    bool Margin;
  };
  const Want wants[] = {{21000, 29700, true}, {10000, 15000, false}};
  // The first entry has a top margin of 0 and the second none; each has a nested media-size with
  // two dimensions.
  for (size_t i = 0; i < 2; ++i) {
    const Value& col = db->Values[i];
    EXPECT_EQ(col.Tag, kBeginCollection);
    const Attribute* size = FindMember(col.Members, "media-size");
    ASSERT_NE(size, nullptr) << i;
    ASSERT_EQ(size->Values.size(), 1u);
    const Attribute* x = FindMember(size->Values[0].Members, "x-dimension");
    const Attribute* y = FindMember(size->Values[0].Members, "y-dimension");
    ASSERT_TRUE(x && y) << i;
    EXPECT_EQ(x->Int(), wants[i].X);
    EXPECT_EQ(y->Int(), wants[i].Y);
    const Attribute* margin = FindMember(col.Members, "media-top-margin");
    EXPECT_EQ(margin != nullptr, wants[i].Margin) << i;
    if (margin) {
      EXPECT_EQ(margin->Int(), 0);
    }
  }
}

TEST(Ipp, RefusesMalformedMessages) {
  const std::string op = Bytes({kOperationGroup});
  const std::string end = Bytes({kEndOfAttributes});
  // One named collection followed by 100 nested ones gives 101 levels, far beyond kMaxDepth. The
  // 101 end tags close them all, so depth is the only thing wrong.
  std::string deep = kHeader + Bytes({kPrinterGroup}) + Attr(kBeginCollection, "c", "");
  for (int i = 0; i < 100; ++i) deep += Attr(kMemberName, "", "m") + Attr(kBeginCollection, "", "");
  for (int i = 0; i < 101; ++i) deep += Attr(kEndCollection, "", "");
  deep += end;

  struct Case {
    const char* What;
    std::string Data;
  };
  // Each case breaks one rule. They cover wrong fixed sizes, a language string whose inner length
  // (9) disagrees with its text (5 octets), an additional value with no attribute before it in its
  // group, a value before any group, group tag 0 and major version 0. The rest are collections
  // without an end, members lacking a name or a value, and the extension tag.
  std::vector<Case> cases = {
      {"integer of 3 octets", kHeader + op + Attr(kInteger, "n", "\x01\x02\x03") + end},
      {"enum of 5 octets", kHeader + op + Attr(kEnum, "n", Int(3) + "x") + end},
      {"boolean of 2 octets", kHeader + op + Attr(kBoolean, "b", Bytes({0, 1})) + end},
      {"range of 4 octets", kHeader + op + Attr(kRange, "r", Int(1)) + end},
      {"name with language that does not add up",
       kHeader + op + Attr(kNameWithLanguage, "n", Bytes({0, 2, "de", 0, 9, "short"})) + end},
      {"additional value first in a group", kHeader + op + Attr(kKeyword, "k", "a") +
                                                Bytes({kPrinterGroup}) + Attr(kKeyword, "", "b") +
                                                end},
      {"value before any group", kHeader + Attr(kKeyword, "k", "a") + end},
      {"group tag 0", kHeader + Bytes({0}) + end},
      {"version 0", Bytes({0, 0, 0, 0, 0, 0, 0, 1}) + op + end},
      {"collection without its end", kHeader + op + Attr(kBeginCollection, "c", "") +
                                         Attr(kMemberName, "", "m") + Attr(kInteger, "", Int(1)) +
                                         end},
      {"member value without a member name", kHeader + op + Attr(kBeginCollection, "c", "") +
                                                 Attr(kInteger, "", Int(1)) +
                                                 Attr(kEndCollection, "", "") + end},
      {"member name without a value at the end", kHeader + op + Attr(kBeginCollection, "c", "") +
                                                     Attr(kMemberName, "", "m") +
                                                     Attr(kEndCollection, "", "") + end},
      {"member name without a value before the next",
       kHeader + op + Attr(kBeginCollection, "c", "") + Attr(kMemberName, "", "m") +
           Attr(kMemberName, "", "n") + Attr(kInteger, "", Int(1)) + Attr(kEndCollection, "", "") +
           end},
      {"collections nested too deep", deep},
      {"extension tag", kHeader + op + Bytes({0x7f, 0, 1, "x", 0, 4, 0x40, 0, 0, 1}) + end},
  };
  // Every cut of a valid message.
  const std::string whole = Response();
  // The uncut message must decode, so each failure below comes from the cut alone.
  ASSERT_TRUE(Decode(whole));
  // Adds every prefix, from 0 octets to one short of the whole; each must fail as malformed.
  for (size_t n = 0; n < whole.size(); ++n) cases.push_back({"truncated", whole.substr(0, n)});

  for (const Case& c : cases) {
    // In a buffer of its exact size, so a read past it shows under ASan.
    auto copy = std::make_unique<char[]>(c.Data.size());
    std::copy(c.Data.begin(), c.Data.end(), copy.get());
    auto m = Decode(std::string_view(copy.get(), c.Data.size()));
    ASSERT_FALSE(m) << c.What << " at " << c.Data.size() << " octets";
    // A truncation must be reported with the malformed-message prefix, not as some other error.
    EXPECT_NE(m.error().Message().find("malformed IPP message"), std::string::npos)
        << c.What << ": " << m.error().Message();
  }
}

// Counts far beyond what cupsd answers (see the limits in ipp.h), each
// refused, and the largest allowed accepted.
TEST(Ipp, RefusesMoreThanRealAnswersHold) {
  const std::string printers = kHeader + Bytes({kPrinterGroup});
  const std::string end = Bytes({kEndOfAttributes});
  // `n` values of one attribute.
  auto values = [](size_t n, std::string_view name) {
    // The first value carries the name and the rest are additional values, so `n` values make one
    // attribute.
    std::string out = Attr(kKeyword, name, "k");
    for (size_t i = 1; i < n; ++i) out += Attr(kKeyword, "", "k");
    return out;
  };
  // `n` attributes of one value each.
  auto attrs = [](size_t n) {
    std::string out;
    // All items are named "a", and each named item starts a new attribute, repeats included.
    for (size_t i = 0; i < n; ++i) out += Attr(kInteger, "a", Int(1));
    return out;
  };
  // One collection with `n` members of one value each.
  auto members = [](size_t n) {
    // The collection attribute itself counts too, so kMaxAttributes members bring the count to
    // 100,001 and the message is refused.
    std::string out = Attr(kBeginCollection, "c", "");
    for (size_t i = 0; i < n; ++i) out += Attr(kMemberName, "", "m") + Attr(kInteger, "", Int(1));
    return out + Attr(kEndCollection, "", "");
  };
  // Attributes of as many values each as allowed, `total` values in all.
  auto spread = [&](size_t total) {
    std::string out;
    // With kMaxValues at 500,000, this makes 50 attributes of 10,000 values. One more value adds a
    // 51st attribute of one value, so only the message-wide limit is exceeded.
    for (size_t i = 0; i < total; i += kMaxValuesPerAttribute)
      out += values(std::min(kMaxValuesPerAttribute, total - i), "v");
    return out;
  };
  struct Case {
    const char* What;
    std::string Data;
    bool Ok;
  };
  const Case cases[] = {
      {"values of one attribute, at the limit",
       printers + values(kMaxValuesPerAttribute, "r") + end, true},
      {"values of one attribute, one more",
       printers + values(kMaxValuesPerAttribute + 1, "r") + end, false},
      {"attributes, at the limit", printers + attrs(kMaxAttributes) + end, true},
      {"attributes, one more", printers + attrs(kMaxAttributes + 1) + end, false},
      {"collection members count as attributes", printers + members(kMaxAttributes) + end, false},
      {"values in all, at the limit", printers + spread(kMaxValues) + end, true},
      {"values in all, one more", printers + spread(kMaxValues + 1) + end, false},
  };
  for (const Case& c : cases) {
    auto m = Decode(c.Data);
    EXPECT_EQ(m.has_value(), c.Ok) << c.What << (m ? "" : ": " + m.error().Message());
    if (!m) {
      // Each refusal must come from a Budget limit, whose messages start with "more than".
      EXPECT_NE(m.error().Message().find("more than"), std::string::npos)
          << c.What << ": " << m.error().Message();
    }
  }
}

// Decoding a large answer stops at the request's deadline.
TEST(Ipp, DecodingStopsAtTheDeadline) {
  std::string data = kHeader + Bytes({kPrinterGroup});
  // 100,000 values, enough to pass many of Budget's clock checks, which come at every 4,096th
  // value.
  for (int i = 0; i < 100000; ++i) data += Attr(kInteger, "a", Int(i));
  data += Bytes({kEndOfAttributes});
  const auto now = std::chrono::steady_clock::now();
  // A deadline already past fails at the first clock check, with ETIMEDOUT rather than a
  // malformed-message error.
  auto late = Decode(data, now - std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Errno(), ETIMEDOUT) << late.error().Message();
  // The same data with an hour to spare decodes in full.
  auto in_time = Decode(data, now + std::chrono::hours(1));
  ASSERT_TRUE(in_time) << in_time.error().Message();
  EXPECT_EQ(in_time->Groups.at(0).Attrs.size(), 100000u);
}

TEST(Ipp, SuccessIsTheWholeSuccessfulRange) {
  struct Case {
    uint16_t Status;
    bool Success;
  };
  // These are the edges of the range: 0x00FF is the last success and 0x0100 the first code that is
  // not. Client and server errors all fail.
  const Case cases[] = {
      {0x0000, true},  {0x0001, true},  {0x0002, true},  {0x0003, true},
      {0x0007, true},  {0x00FF, true},  {0x0100, false}, {0x0280, false},
      {0x0400, false}, {0x0406, false}, {0x0500, false}, {0xFFFF, false},
  };
  // StatusName labels a failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(IsSuccess(c.Status), c.Success) << StatusName(c.Status);
}

TEST(Ipp, StatusNames) {
  EXPECT_EQ(StatusName(kNotFound), "client-error-not-found");
  EXPECT_EQ(StatusName(0x0000), "successful-ok");
  // An unregistered code falls back to its hex form with four digits.
  EXPECT_EQ(StatusName(0x0c0d), "0x0c0d");
}

}  // namespace
}  // namespace printing::ipp
