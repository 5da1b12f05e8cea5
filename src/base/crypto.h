// Hashing, randomness and signature checks, from the operating system's or a
// well-kept library's implementation: OpenSSL on Linux; BCrypt and libgcrypt
// on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// SHA-256 over pieces fed one after another. Not safe from several threads.
class Sha256 {
 public:
  static constexpr size_t kSize = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view piece);
  // The digest of everything fed; call once, after the last Update.
  std::array<uint8_t, kSize> Digest();
  // The digest in lower-case hexadecimal; call once, after the last Update.
  std::string HexDigest();

  // The digest of `data` in one call.
  static std::array<uint8_t, kSize> Of(std::string_view data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fills `out` with bytes from the operating system's secure random source.
// Fails only when that source cannot be read.
Status RandomBytes(std::span<uint8_t> out);
// `n` secure random bytes as lower-case hexadecimal (2n characters).
Result<std::string> RandomHex(size_t n);

// Whether `signature` is a valid Ed25519 signature (RFC 8032, no pre-hash)
// of `message` under the 32-byte `public_key`. A signature of any size other
// than 64 bytes does not verify. Fails when the key is not 32 bytes or is not
// a usable point.
Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message,
                           std::string_view signature);

// `bytes` as lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> bytes);

}  // namespace base
