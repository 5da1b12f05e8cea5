// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#pragma once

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

}  // namespace base
