// Version numbers of the agent: "major.minor.patch" with an optional
// "-rc.N", compared as numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// Major, minor, patch and release-candidate number; a version without
// "-rc.N" has the candidate number kFinalCandidate, so it sorts after its
// candidates.
using VersionParts = std::array<uint32_t, 4>;
inline constexpr uint32_t kFinalCandidate = 1u << 30;

// The parts of `text` when it is a version: one to four ASCII digits for
// each of major.minor.patch, optionally followed by "-rc." and one to four
// digits; nothing else.
std::optional<VersionParts> ParseVersion(std::string_view text);

// True only when both are versions and `a` is the greater.
bool Newer(std::string_view a, std::string_view b);

}  // namespace base
