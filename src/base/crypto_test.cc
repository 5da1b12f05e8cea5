/*
 * Tests the crypto layer against published vectors: SHA-256 digests of fixed strings, piecewise
 * hashing matching one-shot hashing, random hex length and distinctness, and Ed25519 checks with
 * tampered messages, signatures and sizes. Unhex turns the vectors' hex text into bytes.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace base {
namespace {

// Reads two hex digits at a time; a trailing odd digit is dropped, and an empty string gives an
// empty result, as the first Ed25519 vector's message needs.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string Data;
    std::string Hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    Sha256 s;
    s.Update(c.Data);
    EXPECT_EQ(s.HexDigest(), c.Hex) << c.Data;
    EXPECT_EQ(HexEncode(Sha256::Of(c.Data)), c.Hex) << c.Data;
  }
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
  std::string data;
  // i * 7 is cut to a char, so the 100000 bytes cycle through varied values.
  for (int i = 0; i < 100000; i++) data += static_cast<char>(i * 7);
  Sha256 s;
  // The 4097-byte pieces do not line up with SHA-256's 64-byte blocks; substr cuts the last one to
  // the 1672 bytes left (100000 - 24 * 4097).
  for (size_t at = 0; at < data.size(); at += 4097)
    s.Update(std::string_view(data).substr(at, 4097));
  EXPECT_EQ(s.HexDigest(), HexEncode(Sha256::Of(data)));
}

TEST(RandomBytes, FillsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    auto hex = RandomHex(16);
    ASSERT_TRUE(hex.has_value()) << hex.error().Message();
    EXPECT_EQ(hex->size(), 32u);
    seen.insert(*hex);
  }
  // All eight 16-byte values must differ; a repeat would shrink the set.
  EXPECT_EQ(seen.size(), 8u);
  std::array<uint8_t, 0> none{};
  // A zero-length span must still succeed.
  EXPECT_TRUE(RandomBytes(none).has_value());
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(VerifyEd25519, Rfc8032Vectors) {
  struct Vector {
    std::string Key, Message, Signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    std::string key = Unhex(v.Key), msg = Unhex(v.Message), sig = Unhex(v.Signature);
    EXPECT_EQ(VerifyEd25519(key, msg, sig).value(), true);
    std::string other_msg = msg + "x";
    EXPECT_EQ(VerifyEd25519(key, other_msg, sig).value(), false);
    std::string flipped = sig;
    // Flipping one bit of the signature must give false, not an error.
    flipped[10] ^= 1;
    EXPECT_EQ(VerifyEd25519(key, msg, flipped).value(), false);
    // A 63-byte signature gives the value false, not a failure; the 65-byte case below does the
    // same.
    EXPECT_EQ(VerifyEd25519(key, msg, sig.substr(0, 63)).value(), false);
    EXPECT_EQ(VerifyEd25519(key, msg, sig + "x").value(), false);
  }
  // A 31-byte key is an error whatever the signature, so the Result holds no value.
  EXPECT_FALSE(VerifyEd25519(std::string(31, 'k'), "m", std::string(64, 's')).has_value());
}

}  // namespace
}  // namespace base
