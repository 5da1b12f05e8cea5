/*
 * Tests of Base64 encoding and decoding. Random data of every length is round-tripped, and the
 * shared good and bad tables are decoded whole. The same tables are then decoded through
 * Base64Decoder in two pieces at every split point and one byte at a time, which must give the
 * same bytes or the same error text. A last test shows that a decoder keeps failing once it has
 * failed.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

#include "base/base64_cases_test.h"

namespace base {
namespace {

using base64test::Bad;
using base64test::Good;
using base64test::kBad;
using base64test::kGood;

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // A fixed seed keeps runs repeatable; lengths 0 to 69 cover all three tail sizes many times
  // over.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    auto back = DecodeBase64(EncodeBase64(data));
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().Message();
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Base64, KnownValues) {
  for (const Good& c : kGood) {
    auto got = DecodeBase64(c.In);
    ASSERT_TRUE(got.has_value()) << c.In;
    EXPECT_EQ(*got, c.Out) << c.In;
  }
}

TEST(Base64, RejectsWhatTheStandardPaddedFormDoesNotAllow) {
  for (const Bad& c : kBad) {
    auto got = DecodeBase64(c.In);
    ASSERT_FALSE(got.has_value()) << c.In;
    EXPECT_EQ(got.error().Message(), c.Err) << c.In;
  }
}

// The text in two pieces split at `at`, then in pieces of one byte: the
// same bytes or the same error as the whole text at once.
Result<std::string> DecodeSplit(std::string_view text, size_t at) {
  // Writing out-of-range parts is not possible here: `at` never exceeds the size, so one of the
  // pieces may be empty.
  Base64Decoder d;
  std::string out;
  if (auto st = d.Write(text.substr(0, at), out); !st) return Fail(st.error());
  if (auto st = d.Write(text.substr(at), out); !st) return Fail(st.error());
  if (auto st = d.Finish(); !st) return Fail(st.error());
  return out;
}

Result<std::string> DecodeBytewise(std::string_view text) {
  Base64Decoder d;
  std::string out;
  for (char c : text) {
    if (auto st = d.Write(std::string_view(&c, 1), out); !st) return Fail(st.error());
  }
  if (auto st = d.Finish(); !st) return Fail(st.error());
  return out;
}

TEST(Base64Decoder, SameAsWholeTextAtEverySplit) {
  for (const Good& c : kGood) {
    // The split runs from 0 to the full size, so empty first and last pieces are covered too.
    for (size_t at = 0; at <= c.In.size(); ++at) {
      auto got = DecodeSplit(c.In, at);
      ASSERT_TRUE(got.has_value()) << c.In << " at " << at;
      EXPECT_EQ(*got, c.Out) << c.In << " at " << at;
    }
    auto got = DecodeBytewise(c.In);
    ASSERT_TRUE(got.has_value()) << c.In;
    EXPECT_EQ(*got, c.Out) << c.In;
  }
  for (const Bad& c : kBad) {
    for (size_t at = 0; at <= c.In.size(); ++at) {
      auto got = DecodeSplit(c.In, at);
      ASSERT_FALSE(got.has_value()) << c.In << " at " << at;
      EXPECT_EQ(got.error().Message(), c.Err) << c.In << " at " << at;
    }
    auto got = DecodeBytewise(c.In);
    ASSERT_FALSE(got.has_value()) << c.In;
    EXPECT_EQ(got.error().Message(), c.Err) << c.In;
  }
}

TEST(Base64Decoder, ErrorsStay) {
  Base64Decoder d;
  std::string out;
  // "Zm9v" decodes to "foo" before "!" fails at byte 4.
  ASSERT_FALSE(d.Write("Zm9v!", out));
  // The second write gets the same error even though its input is valid, and `out` gains nothing.
  auto again = d.Write("Zm9v", out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "illegal base64 data at input byte 4");
  EXPECT_EQ(out, "foo");
  EXPECT_FALSE(d.Finish());
}

}  // namespace
}  // namespace base
