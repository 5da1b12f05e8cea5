// The merchant's notification choice, kept in a small JSON file of the
// user's: {"notifications": true}.
#pragma once

#include <string>

#include "base/error.h"

namespace tray {

// Whether notifications are on. A missing, unreadable or corrupt file, or one
// without a boolean "notifications", means on.
bool NotificationsOn(const std::string& path);

// Writes the choice whole (temporary file and rename, mode 0600), creating
// the folder (0700) when missing.
base::Status SetNotifications(const std::string& path, bool on);

}  // namespace tray
