// Update offers: the version rule, the signed message and its check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

// The body of the hub's "update" message.
struct Offer {
  std::string Version;    // "version"
  std::string SHA256;     // "sha256", 64 lower-case hexadecimal characters
  std::string Signature;  // "signature", standard Base64 of an Ed25519 signature
};

// Reads an offer from the whole "update" message: a JSON object whose
// "version", "sha256" and "signature" are text when present (keys matched
// without regard to letter case, other keys ignored, a missing key left
// empty). Anything else is an error.
base::Result<Offer> DecodeOffer(std::string_view message);

// The bytes that the maker signs: "velpadro-agent", the platform, the
// version and the digest, each on a line ended by a single line feed.
std::string Message(std::string_view platform, std::string_view version, std::string_view digest);

// Checks `offer` against the Base64 public key `key`, stopping at the first
// failure: "no usable update key in this build", "the update offer is
// malformed", "the update offer has no usable version", "the update is not
// signed by Velpadro".
base::Status Verify(std::string_view key, std::string_view platform, const Offer& offer);

// Whether `text` is 64 lower-case hexadecimal characters.
bool IsDigest(std::string_view text);

}  // namespace update
