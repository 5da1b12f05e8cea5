/*
 * Reads three dot-separated digit runs, then an optional "-rc." run, into four numbers; Newer
 * compares two parsed arrays element by element, so the candidate number decides only between
 * equal major.minor.patch.
 */
#include "base/version.h"

namespace base {
namespace {

// Reads one run of 1 to 4 ASCII digits at `pos`.
bool ReadNumber(std::string_view text, size_t& pos, uint32_t& out) {
  size_t start = pos;
  uint32_t n = 0;
  // The cap stops after four digits and leaves a fifth for the caller, which then fails on it:
  // "12345.0.0" reads 1234 and finds '5' where '.' must be.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) {
    n = n * 10 + static_cast<uint32_t>(text[pos] - '0');
    pos++;
  }
  if (pos == start) return false;
  out = n;
  return true;
}

}  // namespace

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

}  // namespace base
