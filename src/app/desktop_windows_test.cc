#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>

#include "app/desktop.h"
#include "tray/shell_windows.h"

namespace app {
namespace {

// `tray` runs the icon in this process. With the session's icon mutex
// already held (as by a tray started at sign-in), it is the second icon of
// the session and ends at once with 0, saying nothing.
TEST(DesktopRoleWindowsTest, TrayRunsHereAndIsTheSessionsSecondIcon) {
  HANDLE first = CreateMutexW(nullptr, FALSE, tray::kMutexName);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS))
      << "another icon of this session holds the mutex";
  std::ostringstream out, err;
  Io io{out, err};
  Invocation inv;
  inv.Command = "tray";
  inv.ConfigPath = "C:\\ProgramData\\Velpadro\\agent.json";
  EXPECT_EQ(RunDesktopRole(inv, io), 0);
  EXPECT_EQ(err.str(), "");
  CloseHandle(first);
}

}  // namespace
}  // namespace app
