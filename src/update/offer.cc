/*
 * Decodes, frames and checks update offers: DecodeOffer reads three text fields from JSON, Message
 * builds the exact signed text, and Verify checks the key, the digest form, the version and then
 * the Ed25519 signature over Message, in that order.
 */
#include "update/offer.h"

#include <memory>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/version.h"

namespace update {

base::Result<Offer> DecodeOffer(std::string_view message) {
  auto obj = base::json::ParseObject(message);
  if (!obj) return base::Fail(obj.error());
  Offer o;
  // Pairing each key with a pointer to its field lets one loop fill all three; the first read
  // error is returned.
  for (auto [key, field] : {std::pair{"version", &o.Version}, std::pair{"sha256", &o.SHA256},
                            std::pair{"signature", &o.Signature}}) {
    if (auto st = base::json::Read(*obj, key, *field); !st) return base::Fail(st.error());
  }
  return o;
}

std::string Message(std::string_view platform, std::string_view version, std::string_view digest) {
  // For example, ("linux", "1.3.0", d) gives "velpadro-agent\nlinux\n1.3.0\n" followed by d and
  // "\n".
  std::string m = "velpadro-agent\n";
  m.append(platform).append("\n");
  m.append(version).append("\n");
  m.append(digest).append("\n");
  return m;
}

bool IsDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper-case hex is rejected, so "A" in place of "a" fails.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Status Verify(std::string_view key, std::string_view platform, const Offer& offer) {
  auto raw_key = base::DecodeBase64(key);
  // An Ed25519 public key is 32 bytes; any other length is refused before the offer is looked at.
  if (!raw_key || raw_key->size() != 32) return base::Failf("no usable update key in this build");
  auto sig = base::DecodeBase64(offer.Signature);
  if (!sig || !IsDigest(offer.SHA256)) return base::Failf("the update offer is malformed");
  if (!base::ParseVersion(offer.Version))
    return base::Failf("the update offer has no usable version");

  const std::string msg = Message(platform, offer.Version, offer.SHA256);
  auto ok = base::VerifyEd25519(*raw_key, msg, *sig);
  // An error from the check itself is reported as a key problem; only a false result means the
  // signature does not match.
  if (!ok) return base::Failf("no usable update key in this build");
  if (!*ok) return base::Failf("the update is not signed by Velpadro");
  return base::Ok();
}

}  // namespace update
