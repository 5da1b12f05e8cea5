// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The padded standard encoding of `data`.
std::string EncodeBase64(std::string_view data);

// Strict decoding of the padded standard alphabet. Line breaks ("\r", "\n")
// anywhere are skipped. Everything else must be a whole number of 4-character
// groups; "=" may only close the last group (one or two of them), and nothing
// but line breaks may follow it. Errors read "illegal base64 data at input
// byte N" with N the offset in `text`.
Result<std::string> DecodeBase64(std::string_view text);

// The same strict decoding for a text that comes in pieces: the pieces may
// split it anywhere, and only the current 4-character group is kept between
// them. Error offsets count from the start of the whole text. After an error
// every later call fails with the same error.
class Base64Decoder {
 public:
  // Decodes the next piece, appending the bytes it completes to `out`.
  Status Write(std::string_view piece, std::string& out);
  // The whole text has been written: fails on an unfinished group.
  Status Finish();

 private:
  uint32_t group_ = 0;  // bits gathered for the current group
  int filled_ = 0;      // characters of the current group, padding included
  int pads_ = 0;        // "=" seen in the current group
  bool ended_ = false;  // a padded group has closed the input
  size_t offset_ = 0;   // offset of the next piece in the whole text
  size_t last_ = 0;     // offset of the last significant character
  std::optional<Error> err_;
};

}  // namespace base
