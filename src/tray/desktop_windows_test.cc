/*
 * Checks that LogDir places logs in a Velpadro folder directly inside the TEMP directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tray/desktop.h"

namespace tray {
namespace {

TEST(LogDir, VelpadroInTheUsersTemporaryFolder) {
  const char* temp = std::getenv("TEMP");
  ASSERT_NE(temp, nullptr);
  std::string want = temp;
  while (!want.empty() && (want.back() == '\\' || want.back() == '/')) want.pop_back();
  EXPECT_EQ(LogDir(), want + "\\Velpadro");
}

}  // namespace
}  // namespace tray
