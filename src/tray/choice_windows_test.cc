/*
 * Exercises the registry choice on a key of its own under HKEY_CURRENT_USER, going from missing
 * through off, on, a value of the wrong type and deletion.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "tray/choice.h"

namespace tray {
namespace {

TEST(RegistryChoice, OnUntilSetOffAndOnAgainOnceTheKeyIsGone) {
  // The process id makes the key unique to this run, and deleting it first clears anything left
  // over.
  const std::string key = "Software\\Velpadro\\TrayTest" + std::to_string(GetCurrentProcessId());
  const std::wstring wkey(key.begin(), key.end());
  RegDeleteTreeW(HKEY_CURRENT_USER, wkey.c_str());
  EXPECT_TRUE(RegistryNotificationsOn(key));

  ASSERT_TRUE(SetRegistryNotifications(false, key));
  EXPECT_FALSE(RegistryNotificationsOn(key));
  // 7 is neither 0 nor 1, so the check below fails if RegGetValueW writes nothing.
  DWORD value = 7, size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), L"Notifications", RRF_RT_REG_DWORD,
                         nullptr, &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);

  ASSERT_TRUE(SetRegistryNotifications(true, key));
  EXPECT_TRUE(RegistryNotificationsOn(key));

  // A value of another type is not a choice: on.
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wkey.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  // 4 bytes: the UTF-16 character "0" and its terminating zero.
  RegSetValueExW(k, L"Notifications", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"0"), 4);
  RegCloseKey(k);
  EXPECT_TRUE(RegistryNotificationsOn(key));

  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, wkey.c_str()), ERROR_SUCCESS);
  EXPECT_TRUE(RegistryNotificationsOn(key));
}

}  // namespace
}  // namespace tray
