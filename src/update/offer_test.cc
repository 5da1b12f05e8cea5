/*
 * Tests for the update offer. They cover the errors Verify gives for a bad key, a badly formed
 * offer, a bad version and a bad signature. They also pin the exact message that is signed, and
 * which JSON shapes DecodeOffer accepts or refuses. The Verify test is table-driven. Most cases
 * copy one good signed offer and change a single field, so each expected error comes from that
 * change alone.
 */
#include "update/offer.h"

#include <gtest/gtest.h>

#include "update/testkit_test.h"

namespace update {
namespace {

using testkit::SigningKey;

// A case with two faults ("bad key and bad offer") shows that the key is judged before the offer
// is looked at. Every other case has exactly one fault.
TEST(VerifyTest, ChecksKeyOfferVersionAndSignatureInThatOrder) {
  SigningKey key, other;
  // This is 64 lowercase hex characters, the length of a hex SHA-256 digest, so it passes the
  // shape check that the "short", "upper-case" and "non-hex" cases break.
  const std::string digest(64, 'a');
  // `good` is signed with `key` for "linux". Each case built with `with` starts from a copy of it,
  // and the "other signer" case checks it against `other`'s public key.
  const Offer good = key.OfferFor("1.3.0", digest);

  struct Case {
    const char* Name;
    std::string Key;
    std::string Platform;
    update::Offer Offer;
    // The loop tests only the first character, so an empty string marks a case that must succeed.
    const char* Want;  // "" for success
  };
  // The offer is taken by value, so `good` itself never changes between cases.
  auto with = [&](auto change) {
    Offer o = good;
    change(o);
    return o;
  };
  // This is valid base64, so the shape check passes. Because it decodes to 63 bytes rather than a
  // real signature, it is refused only at the signature check.
  const std::string wrong_length_sig = base::EncodeBase64(std::string(63, 'x'));
  // "other platform" keeps the offer and changes only the platform argument. It still fails the
  // signature, because the platform is part of the signed message.
  const Case cases[] = {
      {"signed", key.PublicBase64(), "linux", good, ""},
      {"empty key", "", "linux", good, "no usable update key in this build"},
      {"key not base64", "%%%", "linux", good, "no usable update key in this build"},
      {"key of 31 bytes", base::EncodeBase64(std::string(31, 'k')), "linux", good,
       "no usable update key in this build"},
      // The key is checked before anything in the offer.
      {"bad key and bad offer", "", "linux", Offer{"x", "y", "z"},
       "no usable update key in this build"},
      {"signature not base64", key.PublicBase64(), "linux",
       with([](Offer& o) { o.Signature = "not base64!"; }), "the update offer is malformed"},
      {"upper-case digest", key.PublicBase64(), "linux",
       with([&](Offer& o) { o.SHA256 = "A" + digest.substr(1); }), "the update offer is malformed"},
      {"short digest", key.PublicBase64(), "linux",
       with([&](Offer& o) { o.SHA256 = digest.substr(1); }), "the update offer is malformed"},
      {"non-hex digest", key.PublicBase64(), "linux",
       with([&](Offer& o) { o.SHA256 = "g" + digest.substr(1); }), "the update offer is malformed"},
      {"missing keys", key.PublicBase64(), "linux", Offer{}, "the update offer is malformed"},
      {"bad version", key.PublicBase64(), "linux", with([](Offer& o) { o.Version = "1.2.3-beta"; }),
       "the update offer has no usable version"},
      {"huge version", key.PublicBase64(), "linux",
       with([](Offer& o) { o.Version = std::string(5000, '9').append(".0.0"); }),
       "the update offer has no usable version"},
      {"other platform", key.PublicBase64(), "windows", good,
       "the update is not signed by Velpadro"},
      {"other version text", key.PublicBase64(), "linux",
       with([](Offer& o) { o.Version = "1.3.1"; }), "the update is not signed by Velpadro"},
      {"other digest", key.PublicBase64(), "linux",
       with([](Offer& o) { o.SHA256 = std::string(64, 'b'); }),
       "the update is not signed by Velpadro"},
      {"other signer", other.PublicBase64(), "linux", good, "the update is not signed by Velpadro"},
      {"signature of the wrong length", key.PublicBase64(), "linux",
       with([&](Offer& o) { o.Signature = wrong_length_sig; }),
       "the update is not signed by Velpadro"},
      {"empty signature", key.PublicBase64(), "linux", with([](Offer& o) { o.Signature = ""; }),
       "the update is not signed by Velpadro"},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.Key, c.Platform, c.Offer);
    if (*c.Want == '\0') {
      // gtest streams the message only when the expectation fails, so st.error() is read only when
      // there is no value.
      EXPECT_TRUE(st.has_value()) << c.Name << ": " << st.error().Message();
    } else {
      // ASSERT stops the test here, so st.error() is never read after an unexpected success, and
      // the later cases do not run.
      ASSERT_FALSE(st.has_value()) << c.Name;
      EXPECT_EQ(st.error().Message(), c.Want) << c.Name;
    }
  }
}

TEST(VerifyTest, SignedMessageIsFourLines) {
  // The signed bytes are a fixed first line, then the platform, the version and the digest. Each
  // line ends in a newline, including the last.
  EXPECT_EQ(Message("linux", "1.2.3", "ab"), "velpadro-agent\nlinux\n1.2.3\nab\n");
}

TEST(DecodeOfferTest, TakesTextFieldsAndRefusesOtherShapes) {
  // The key "Version", with a capital letter, is still read as the version. The extra keys "type"
  // and "extra" are ignored.
  auto o = DecodeOffer(
      R"({"type":"update","Version":"1.2.3","sha256":"ab","signature":"cw==","extra":1})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Version, "1.2.3");
  EXPECT_EQ(o->SHA256, "ab");
  EXPECT_EQ(o->Signature, "cw==");

  auto missing = DecodeOffer(R"({"type":"update"})");
  // A missing field decodes to an empty string rather than a decoding error.
  ASSERT_TRUE(missing.has_value());  // Verify refuses it as malformed
  EXPECT_EQ(missing->Version, "");

  // The refused inputs are: a field of the wrong JSON type (number, array or object), a top level
  // that is not an object, text that is not JSON, and an object cut off before its closing brace.
  for (const char* bad : {R"({"version":123})", R"({"sha256":["a"]})", R"({"signature":{}})",
                          "[1,2]", "not json", R"({"version":"1.2.3")"}) {
    EXPECT_FALSE(DecodeOffer(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace update
