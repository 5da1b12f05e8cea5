#include "base/version.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(VersionTest, NewerFollowsTheVersionRule) {
  struct Case {
    const char* A;
    const char* B;
    bool Newer;
  };
  const Case cases[] = {
      {"1.2.1", "1.2.0", true},       {"1.2.0", "1.2.0", false},
      {"1.1.9", "1.2.0", false},      {"2.0.0", "1.99.99", true},
      {"1.2.0", "1.2.0-rc.2", true},  // the release after its candidates
      {"1.2.0-rc.9", "1.2.0", false}, {"1.2.0-rc.10", "1.2.0-rc.3", true},  // numbers, not text
      {"1.2.1", "1.2.0-rc.1", true},  {"9999.9999.9999", "0.0.0", true},
      {"1.2.3-beta", "0.0.1", false},  // no version is never newer
      {"1.0.0", "1.2.3-beta", false},  // and nothing is newer than it
      {"12345.0.0", "1.0.0", false},   // five digits
      {"1.2", "1.0.0", false},        {"1.2.3.4", "1.0.0", false},
      {"1.2.3-rc", "1.0.0", false},   {"1.2.3-rc.", "1.0.0", false},
      {"1.2.3-rc3", "1.0.0", false},  {"1.2.3-rc.12345", "1.0.0", false},
      {"v1.2.3", "1.0.0", false},     {"1.2.3 ", "1.0.0", false},
      {"+1.2.3", "1.0.0", false},     {"１.2.3", "1.0.0", false},  // digits outside ASCII
      {"", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.A, c.B), c.Newer) << c.A << " > " << c.B;
}

TEST(VersionTest, ParsesFourNumbers) {
  EXPECT_EQ(ParseVersion("1.20.300-rc.4"), (VersionParts{1, 20, 300, 4}));
  EXPECT_EQ(ParseVersion("0.1.0"), (VersionParts{0, 1, 0, kFinalCandidate}));
}

}  // namespace
}  // namespace base
