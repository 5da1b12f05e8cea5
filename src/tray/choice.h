// The merchant's notification choice. On Linux it is a small JSON file of
// the user's, {"notifications": true}; on Windows the DWORD value
// "Notifications" (1 on, 0 off) under a key of HKEY_CURRENT_USER.
#pragma once

#include <string>

#include "base/error.h"

namespace tray {

// Linux: whether notifications are on. A missing, unreadable or corrupt
// file, or one without a boolean "notifications", means on.
bool NotificationsOn(const std::string& path);

// Linux: writes the choice whole (temporary file and rename, mode 0600),
// creating the folder (0700) when missing.
base::Status SetNotifications(const std::string& path, bool on);

// Windows: the key under HKEY_CURRENT_USER that holds the choice.
inline constexpr char kChoiceKey[] = "Software\\Velpadro\\Tray";

// Windows: whether notifications are on. A missing key or value, a value
// that is not a DWORD, or any other failure to read means on; otherwise on
// when the value is not 0.
bool RegistryNotificationsOn(const std::string& key = kChoiceKey);

// Windows: creates or opens the key and writes the value, 1 or 0. Returns
// the failure of either step.
base::Status SetRegistryNotifications(bool on, const std::string& key = kChoiceKey);

}  // namespace tray
