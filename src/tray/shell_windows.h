// The Windows shell's own names: its messages, menu ids and window class,
// and the one seam its tests use, the notification-area call.
#pragma once

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

namespace tray {

// The icon's callback message and the polling task's "a poll is done".
inline constexpr UINT kTrayCallback = WM_APP + 1;
inline constexpr UINT kStateChanged = WM_APP + 2;

// The one icon's id within the window.
inline constexpr UINT kIconID = 1;

// The menu's command ids.
inline constexpr UINT kCmdOpen = 1;
inline constexpr UINT kCmdQueue = 2;
inline constexpr UINT kCmdNotifications = 3;
inline constexpr UINT kCmdHelp = 4;
inline constexpr UINT kCmdQuit = 5;

// The hidden window that receives the icon's messages: its class and title.
inline constexpr wchar_t kWindowClass[] = L"VelpadroTrayIcon";
inline constexpr wchar_t kWindowTitle[] = L"Velpadro";
// The single-instance mutex, in the session's own namespace.
inline constexpr wchar_t kMutexName[] = L"Local\\VelpadroTrayIcon";

// Shell_NotifyIconW, or what a test put in its place (nullptr puts the
// real call back). Set before Run starts, never while it runs.
using NotifyIconFunc = BOOL (*)(DWORD message, NOTIFYICONDATAW* data);
void SetNotifyIconFunc(NotifyIconFunc f);

}  // namespace tray
