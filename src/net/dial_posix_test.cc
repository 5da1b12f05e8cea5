// Dialling a Unix socket (the local endpoints' transport on Linux).
#include <gtest/gtest.h>

#include <filesystem>

#include "net/dial.h"

namespace net {
namespace {

using namespace std::chrono_literals;

TEST(DialUnixTest, AMissingSocketSaysSoAndCarriesTheErrno) {
  auto missing = (std::filesystem::temp_directory_path() / "vp-dial-missing.sock").string();
  auto got = DialUnix(base::Context::Background(), missing, DeadlineAfter(5s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "dial unix " + missing + ": connect: no such file or directory");
  EXPECT_EQ(got.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace net
