#include "update/offer.h"

#include <memory>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace update {
namespace {

// Reads one run of 1 to 4 ASCII digits at `pos`.
bool ReadNumber(std::string_view text, size_t& pos, uint32_t& out) {
  size_t start = pos;
  uint32_t n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) {
    n = n * 10 + static_cast<uint32_t>(text[pos] - '0');
    pos++;
  }
  if (pos == start) return false;
  out = n;
  return true;
}

}  // namespace

base::Result<Offer> DecodeOffer(std::string_view message) {
  auto obj = base::json::ParseObject(message);
  if (!obj) return base::Fail(obj.error());
  Offer o;
  for (auto [key, field] : {std::pair{"version", &o.Version}, std::pair{"sha256", &o.SHA256},
                            std::pair{"signature", &o.Signature}}) {
    if (auto st = base::json::Read(*obj, key, *field); !st) return base::Fail(st.error());
  }
  return o;
}

std::string Message(std::string_view platform, std::string_view version, std::string_view digest) {
  std::string m = "velpadro-agent\n";
  m.append(platform).append("\n");
  m.append(version).append("\n");
  m.append(digest).append("\n");
  return m;
}

bool IsDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Status Verify(std::string_view key, std::string_view platform, const Offer& offer) {
  auto raw_key = base::DecodeBase64(key);
  if (!raw_key || raw_key->size() != 32) return base::Failf("no usable update key in this build");
  auto sig = base::DecodeBase64(offer.Signature);
  if (!sig || !IsDigest(offer.SHA256)) return base::Failf("the update offer is malformed");
  if (!ParseVersion(offer.Version)) return base::Failf("the update offer has no usable version");

  const std::string msg = Message(platform, offer.Version, offer.SHA256);
  auto ok = base::VerifyEd25519(*raw_key, msg, *sig);
  if (!ok) return base::Failf("no usable update key in this build");
  if (!*ok) return base::Failf("the update is not signed by Velpadro");
  return base::Ok();
}

std::optional<VersionParts> ParseVersion(std::string_view text) {
  VersionParts v{0, 0, 0, kFinalCandidate};
  size_t pos = 0;
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      pos++;
    }
    if (!ReadNumber(text, pos, v[i])) return std::nullopt;
  }
  if (pos == text.size()) return v;
  if (text.substr(pos, 4) != "-rc.") return std::nullopt;
  pos += 4;
  if (!ReadNumber(text, pos, v[3]) || pos != text.size()) return std::nullopt;
  return v;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  return va && vb && *va > *vb;
}

}  // namespace update
