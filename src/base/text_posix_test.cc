// Times in the local zone, set through TZ (POSIX rules).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/text.h"

namespace base {
namespace {

// Sets TZ to a fixed POSIX rule before each test and restores the old value afterwards, or unsets
// it if it was absent. tzset makes the C library read it again.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_ = tz ? tz : "";
    had_ = tz != nullptr;
    // The expected results below rely on this zone being +01:00 in January and +02:00 in May.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string old_;
  bool had_ = false;
};

TEST_F(LocalZone, RFC3339Forms) {
  auto t = *ParseRFC3339("2024-05-03T07:00:00.25Z");
  // Parsing converts to an instant; formatting shows it in the local zone with the offset then in
  // force.
  EXPECT_EQ(FormatRFC3339(t), "2024-05-03T09:00:00.25+02:00");
  EXPECT_EQ(FormatRFC3339Millis(t), "2024-05-03T09:00:00.250+02:00");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2024-01-10T10:00:00Z")), "2024-01-10T11:00:00+01:00");
  // 22:30Z is already the next day at +02:00, so the local date moves forward.
  EXPECT_EQ(LocalDate(*ParseRFC3339("2024-05-02T22:30:00Z")), "2024-05-03");
}

}  // namespace
}  // namespace base
