/*
 * Reads and writes the notification choice as a DWORD under HKEY_CURRENT_USER. Each call converts
 * the UTF-8 key name to UTF-16 and closes the key before returning.
 */
#include <windows.h>

#include "base/utf16.h"
#include "base/winerror.h"
#include "tray/choice.h"

namespace tray {
namespace {

constexpr wchar_t kValue[] = L"Notifications";

}  // namespace

bool RegistryNotificationsOn(const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, base::WideFromUtf8(key).c_str(), 0, KEY_QUERY_VALUE, &k) !=
      ERROR_SUCCESS) {
    return true;
  }
  // size tells RegQueryValueExW that the buffer holds one DWORD, so a larger stored value makes
  // the call fail instead of filling the buffer.
  DWORD type = 0, value = 1, size = sizeof value;
  LSTATUS rc = RegQueryValueExW(k, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(k);
  // A REG_DWORD whose reported size is not four bytes is treated like a missing value.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return true;
  return value != 0;
}

base::Status SetRegistryNotifications(bool on, const std::string& key) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, base::WideFromUtf8(key).c_str(), 0, nullptr, 0,
                               KEY_SET_VALUE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(
        base::WindowsError("cannot open the registry key HKEY_CURRENT_USER\\" + key, rc));
  }
  const DWORD value = on ? 1 : 0;
  rc = RegSetValueExW(k, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(
        base::WindowsError("cannot write HKEY_CURRENT_USER\\" + key + "\\Notifications", rc));
  }
  return base::Ok();
}

}  // namespace tray
