/*
 * Portable crypto helpers built on the platform's Sha256 and RandomBytes: lower-case hex encoding,
 * hex digests, one-shot hashing and random hex strings.
 */
#include "base/crypto.h"

namespace base {

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, so the byte 0xa5 becomes "a5".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Sha256::HexDigest() { return HexEncode(Digest()); }

std::array<uint8_t, Sha256::kSize> Sha256::Of(std::string_view data) {
  Sha256 s;
  s.Update(data);
  return s.Digest();
}

Result<std::string> RandomHex(size_t n) {
  // Random bytes are written into a string buffer and then hex-encoded, so n bytes give 2n
  // characters; a read failure passes RandomBytes's error up unchanged.
  std::string raw(n, '\0');
  auto st = RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(raw.data()), raw.size()));
  if (!st) return Fail(st.error());
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), n));
}

}  // namespace base
