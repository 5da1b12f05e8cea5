#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace base {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    auto back = DecodeBase64(EncodeBase64(data));
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().message();
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Base64, KnownValues) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"Zg==", "f"},
                                         {"Zm8=", "fo"},
                                         {"Zm9v", "foo"},
                                         {"Zm9vYg==", "foob"},
                                         {"+/+/", "\xfb\xff\xbf"},
                                         {"Zm9v\r\nYmFy\n", "foobar"},
                                         {"Zm\n9v", "foo"},
                                         {"Zg=\n=", "f"},
                                         {"Zg==\r\n", "f"}}) {
    auto got = DecodeBase64(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(Base64, RejectsWhatTheStandardPaddedFormDoesNotAllow) {
  struct Case {
    std::string in;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"Zg", "illegal base64 data at input byte 2"},          // padding missing
           {"Zm9vY", "illegal base64 data at input byte 4"},       // lone character
           {"Zg==Zg==", "illegal base64 data at input byte 4"},    // data after padding
           {"Z===", "illegal base64 data at input byte 1"},        // too much padding
           {"Zg=a", "illegal base64 data at input byte 3"},        // "=" in the middle
           {"=Zg=", "illegal base64 data at input byte 0"},
           {"Zm9v-_==", "illegal base64 data at input byte 4"},    // URL alphabet
           {"Zm 9v", "illegal base64 data at input byte 2"},       // spaces are not line breaks
           {"Zm9v\tYmFy", "illegal base64 data at input byte 4"},
           {"Zg==\n=", "illegal base64 data at input byte 5"},
       }) {
    auto got = DecodeBase64(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace base
