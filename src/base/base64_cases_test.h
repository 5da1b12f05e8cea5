// Base64 texts and what the strict decoder makes of them, shared by the
// tests of every decoder of the form.
#pragma once

#include <string>
#include <vector>

namespace base64test {

struct Good {
  std::string In, Out;
};
inline const std::vector<Good> kGood = {{"", ""},
                                        {"Zg==", "f"},
                                        {"Zm8=", "fo"},
                                        {"Zm9v", "foo"},
                                        {"Zm9vYg==", "foob"},
                                        {"+/+/", "\xfb\xff\xbf"},
                                        {"Zm9v\r\nYmFy\n", "foobar"},
                                        {"Zm\n9v", "foo"},
                                        {"Zg=\n=", "f"},
                                        {"Zg==\r\n", "f"}};

struct Bad {
  std::string In;
  std::string Err;
};
inline const std::vector<Bad> kBad = {
    {"Zg", "illegal base64 data at input byte 2"},        // padding missing
    {"Zm9vY", "illegal base64 data at input byte 4"},     // lone character
    {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
    {"Z===", "illegal base64 data at input byte 1"},      // too much padding
    {"Zg=a", "illegal base64 data at input byte 3"},      // "=" in the middle
    {"=Zg=", "illegal base64 data at input byte 0"},
    {"Zm9v-_==", "illegal base64 data at input byte 4"},  // URL alphabet
    {"Zm 9v", "illegal base64 data at input byte 2"},     // spaces are not line breaks
    {"Zm9v\tYmFy", "illegal base64 data at input byte 4"},
    {"Zg==\n=", "illegal base64 data at input byte 5"},
};

}  // namespace base64test
