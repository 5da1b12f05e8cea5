// The tray's Windows shell: an icon in the taskbar's notification area
// (Shell_NotifyIconW) owned by a hidden window, its popup menu and its
// balloons. The window, its message loop, the menu and every shell call
// belong to the thread that calls Run; the polling task hands each result
// over under the lock and posts kStateChanged.
#include <windows.h>
// shellapi.h and windowsx.h need windows.h first.
#include <shellapi.h>
#include <windowsx.h>

#include <array>
#include <optional>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/scope.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "tray/choice.h"
#include "tray/desktop.h"
#include "tray/icon.h"
#include "tray/shell_windows.h"
#include "tray/tray.h"

namespace tray {
namespace {

// NIM_SETVERSION in Add asks for this version; Handle relies on it, reading the event from
// LOWORD(lp) and the menu anchor from wParam.
constexpr UINT kIconVersion = 4;  // NOTIFYICON_VERSION_4
constexpr DWORD kIconFormat = 0x00030000;
constexpr int kDefaultIconSize = 16;

// Set through SetNotifyIconFunc; while it is null, every icon call goes to Shell_NotifyIconW.
NotifyIconFunc g_notify_icon = nullptr;

BOOL NotifyIcon(DWORD message, NOTIFYICONDATAW* data) {
  return g_notify_icon ? g_notify_icon(message, data) : Shell_NotifyIconW(message, data);
}

base::Error LastError(std::string_view what) { return base::WindowsError(what, GetLastError()); }

// Copies `text` into a fixed UTF-16 field of N units with its closing zero;
// a longer text keeps its first N - 1 units (a surrogate pair may be cut).
template <size_t N>
void CopyUTF16(wchar_t (&field)[N], const std::string& text) {
  std::wstring w = base::WideFromUtf8(text);
  size_t n = std::min(w.size(), N - 1);
  std::copy_n(w.data(), n, field);
  field[n] = L'\0';
}

class Tray {
 public:
  Tray(const Options& opts, bool notify) : opts_(opts), notify_(notify) {}
  ~Tray() { DestroyIcons(); }
  // Copying is ruled out because g_current and the window procedure reach this one object by its
  // address.
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  base::Status MakeIcons();
  base::Status MakeWindow();
  base::Status Add();
  void Remove();
  void Watch(const base::ContextPtr& ctx);
  HWND Window() const { return hwnd_; }
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);

 private:
  NOTIFYICONDATAW Record() const;
  std::string Tip(const State& s) const;
  void Update();
  void Balloon(const std::string& title, const std::string& body, DWORD flag);
  void Open(const std::string& tab);
  void ShowMenu(POINT at);
  void DestroyIcons();

  Options opts_;
  HWND hwnd_ = nullptr;
  // Stays 0 until MakeWindow registers the message, and 0 also stands for a failed registration,
  // so Handle then never matches it.
  UINT taskbar_created_ = 0;
  // Indexed by level. Every entry that was made is destroyed by DestroyIcons, also after a
  // MakeIcons that failed partway.
  std::array<HICON, 3> icons_{};

  base::Mutex mu_;
  State state_ GUARDED_BY(mu_);
  std::optional<State> pending_ GUARDED_BY(mu_);
  bool recovered_ GUARDED_BY(mu_) = false;
  bool notify_ GUARDED_BY(mu_);
  // Empty until Add succeeds, so the first Update after a failed Add always sends NIM_MODIFY.
  std::optional<State> shown_;  // window thread only
};

// The window procedure's way to the tray; set before the window exists.
Tray* g_current = nullptr;

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // During CreateWindowExW, hwnd_ is still null, so the creation messages fall through to
  // DefWindowProcW. Messages for any other window go the same way.
  if (g_current == nullptr || hwnd != g_current->Window()) {
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  return g_current->Handle(msg, wp, lp);
}

base::Status Tray::MakeIcons() {
  int size = GetSystemMetrics(SM_CXSMICON);
  // GetSystemMetrics returns 0 when it fails; the icons are then drawn at 16 pixels.
  if (size <= 0) size = kDefaultIconSize;
  for (int level = kLevelOk; level <= kLevelError; ++level) {
    auto png = IconPNG(static_cast<Level>(level), size);
    if (!png) return base::Fail(png.error());
    HICON icon =
        CreateIconFromResourceEx(reinterpret_cast<BYTE*>(png->data()),
                                 static_cast<DWORD>(png->size()), TRUE, kIconFormat, size, size, 0);
    if (!icon) return base::Fail(LastError("cannot make the icon's image"));
    icons_[level] = icon;
  }
  return base::Ok();
}

void Tray::DestroyIcons() {
  for (HICON& icon : icons_) {
    if (icon) DestroyIcon(icon);
    icon = nullptr;
  }
}

base::Status Tray::MakeWindow() {
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = module;
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc)) return base::Fail(LastError("cannot register the icon's window"));
  hwnd_ = CreateWindowExW(0, kWindowClass, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, module,
                          nullptr);
  if (!hwnd_) {
    auto err = LastError("cannot make the icon's window");
    // The class is unregistered here because Run's cleanup guard only exists once MakeWindow has
    // succeeded.
    UnregisterClassW(kWindowClass, module);
    return base::Fail(std::move(err));
  }
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  return base::Ok();
}

// hWnd and uID together name the icon in every call to the shell; each caller adds its own flags
// and fields.
NOTIFYICONDATAW Tray::Record() const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd_;
  d.uID = kIconID;
  return d;
}

std::string Tray::Tip(const State& s) const { return "Velpadro – " + Line(opts_.Lang, s); }

base::Status Tray::Add() {
  State s;
  {
    base::MutexLock lock(mu_);
    s = state_;
  }
  NOTIFYICONDATAW d = Record();
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  d.uCallbackMessage = kTrayCallback;
  d.hIcon = icons_[s.Level];
  CopyUTF16(d.szTip, Tip(s));
  // This fails while no taskbar is running. Run only logs the failure, and the TaskbarCreated
  // branch of Handle adds the icon later.
  if (!NotifyIcon(NIM_ADD, &d)) return base::Fail(LastError("the taskbar did not take the icon"));
  d.uVersion = kIconVersion;
  // The result is ignored; the icon is already added at this point.
  NotifyIcon(NIM_SETVERSION, &d);
  shown_ = s;
  return base::Ok();
}

void Tray::Remove() {
  NOTIFYICONDATAW d = Record();
  NotifyIcon(NIM_DELETE, &d);
}

// Each poll updates the shared state under the lock, then wakes the window thread. Unlike the GTK
// shell, it posts even when nothing changed.
void Tray::Watch(const base::ContextPtr& ctx) {
  Monitor monitor(opts_);
  while (true) {
    auto now = opts_.Now ? opts_.Now() : std::chrono::steady_clock::now();
    Check c = monitor.Run(ctx, now);
    {
      base::MutexLock lock(mu_);
      state_ = c.St;
      if (c.Notify) pending_ = c.St;
      if (c.Recovered) recovered_ = true;
    }
    PostMessageW(hwnd_, kStateChanged, 0, 0);
    if (!ctx->Sleep(opts_.StatusEvery)) break;
  }
  // Reached once Sleep reports the context ended. WM_CLOSE destroys the window, and WM_DESTROY
  // then ends Run's message loop.
  PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void Tray::Update() {
  State s;
  std::optional<State> pending;
  bool recovered, notify;
  {
    base::MutexLock lock(mu_);
    s = state_;
    // Both notice flags are cleared even when notifications are off. A notice that came while they
    // were off is dropped and never shown later.
    pending = std::exchange(pending_, std::nullopt);
    recovered = std::exchange(recovered_, false);
    notify = notify_;
  }
  if (!shown_ || *shown_ != s) {
    NOTIFYICONDATAW d = Record();
    d.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.hIcon = icons_[s.Level];
    CopyUTF16(d.szTip, Tip(s));
    NotifyIcon(NIM_MODIFY, &d);
    shown_ = s;
  }
  if (!notify) return;
  const std::string& lang = opts_.Lang;
  // A pending notice wins over a recovery in the same update. Its error level gives NIIF_ERROR;
  // every other level gives NIIF_WARNING.
  if (pending) {
    if (auto n = Notification(lang, *pending)) {
      Balloon(n->Title, n->Body, pending->Level == kLevelError ? NIIF_ERROR : NIIF_WARNING);
    }
  } else if (recovered) {
    Balloon(Word(lang, "recovered.title"), Word(lang, "recovered.body"), NIIF_INFO);
  }
}

void Tray::Balloon(const std::string& title, const std::string& body, DWORD flag) {
  NOTIFYICONDATAW d = Record();
  // Only NIF_INFO is set, so this call leaves the icon and the tip as they are.
  d.uFlags = NIF_INFO;
  d.dwInfoFlags = flag | NIIF_RESPECT_QUIET_TIME;
  CopyUTF16(d.szInfoTitle, title);
  CopyUTF16(d.szInfo, body);
  NotifyIcon(NIM_MODIFY, &d);
}

void Tray::Open(const std::string& tab) {
  // The settings window is another process: without this it could not come
  // to the front over whatever window the user was in.
  AllowSetForegroundWindow(ASFW_ANY);
  if (!opts_.OpenSettings) return;
  if (auto st = opts_.OpenSettings(tab); !st) {
    opts_.Log.Error("The icon could not open the settings window", {{"error", st.error()}});
  }
}

void Tray::ShowMenu(POINT at) {
  // The menu shows the state and choice as they stood when it opened. It is built anew, and
  // destroyed again, each time it opens.
  State s;
  bool notify;
  {
    base::MutexLock lock(mu_);
    s = state_;
    notify = notify_;
  }
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const std::string& lang = opts_.Lang;
  auto append = [menu](UINT flags, UINT id, const std::string& text) {
    AppendMenuW(menu, flags, id, base::WideFromUtf8(text).c_str());
  };
  append(MF_STRING | MF_GRAYED, 0, Line(lang, s));
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  append(MF_STRING, kCmdOpen, Word(lang, "menu.open"));
  append(MF_STRING, kCmdQueue, QueueItem(lang, s.Queue));
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  append(notify ? MF_STRING | MF_CHECKED : MF_STRING, kCmdNotifications,
         Word(lang, "menu.notifications"));
  append(MF_STRING, kCmdHelp, Word(lang, "menu.help"));
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  append(MF_STRING, kCmdQuit, Word(lang, "menu.quit"));
  SetMenuDefaultItem(menu, kCmdOpen, FALSE);

  // The menu closes when the user clicks elsewhere only if its owner is the
  // foreground window; the null message after it lets the next click in.
  SetForegroundWindow(hwnd_);
  // With TPM_RETURNCMD and TPM_NONOTIFY, the choice comes back as the return value instead of a
  // WM_COMMAND. A dismissed menu returns 0, which falls to the default case.
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD, at.x, at.y, 0, hwnd_, nullptr));
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(menu);

  switch (chosen) {
    case kCmdOpen:
      Open("");
      break;
    case kCmdQueue:
      Open("queue");
      break;
    case kCmdNotifications: {
      bool on;
      {
        base::MutexLock lock(mu_);
        // The flip and the read happen under one lock. If saving to the registry fails, the new
        // choice still holds until the process ends.
        on = notify_ = !notify_;
      }
      if (auto st = SetRegistryNotifications(on); !st) {
        opts_.Log.Warn("The notifications choice could not be saved", {{"error", st.error()}});
      }
      break;
    }
    case kCmdHelp:
      if (!opts_.OpenURL) break;
      if (auto st = opts_.OpenURL(opts_.HelpURL); !st) {
        opts_.Log.Warn("The help guide could not open", {{"error", st.error()}});
      }
      break;
    case kCmdQuit:
      // DestroyWindow leads to WM_DESTROY, which removes the icon and posts WM_QUIT to end Run's
      // loop.
      DestroyWindow(hwnd_);
      break;
    default:
      break;
  }
}

LRESULT Tray::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      Remove();
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd_);
      return 0;
    // Returning TRUE never holds up the end of the session.
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // wParam is nonzero only when the session really ends; the icon is removed before the window
      // goes.
      if (wp != 0) {
        Remove();
        DestroyWindow(hwnd_);
      }
      return 0;
    case kTrayCallback:
      switch (LOWORD(lp)) {
        case WM_CONTEXTMENU: {
          // Version 4 puts the anchor in wParam; a menu opened from the
          // keyboard has none and appears at the pointer.
          POINT at{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
          // An anchor at exactly (0, 0) is also taken for none and replaced by the pointer
          // position.
          if (at.x == 0 && at.y == 0) GetCursorPos(&at);
          ShowMenu(at);
          break;
        }
        case NIN_SELECT:
        case NIN_KEYSELECT:
          Open("");
          break;
        case NIN_BALLOONUSERCLICK: {
          State s;
          {
            base::MutexLock lock(mu_);
            s = state_;
          }
          Open(Tab(s));
          break;
        }
        default:
          break;
      }
      return 0;
    case kStateChanged:
      Update();
      return 0;
    default:
      break;
  }
  // Registered message numbers are known only at run time, so they cannot be case labels and are
  // checked here.
  if (taskbar_created_ != 0 && msg == taskbar_created_) {
    // Explorer came back (or came up after the icon): the icon again, with
    // the current state.
    (void)Add();
    return 0;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

// Windows 10 1703 and later: crisp icons on each monitor's own scale.
void BeDpiAware() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  using SetContext = BOOL(WINAPI*)(HANDLE);
  // The function is looked up at run time. Where user32 lacks it, the process keeps its default
  // DPI awareness and nothing fails.
  auto set = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (set) set(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
}

}  // namespace

void SetNotifyIconFunc(NotifyIconFunc f) { g_notify_icon = f; }

base::Status Run(const base::ContextPtr& ctx, Options opts) {
  // One icon per session: the mutex lives in the session's Local namespace,
  // so another user's session has its own.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  if (!mutex) return base::Fail(LastError("cannot make the icon's single-instance mutex"));
  // CreateMutexW also succeeds when the mutex exists already; only this error code tells the two
  // apart. The handle is closed so that this process keeps nothing open.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return base::Fail(base::Error(kErrAlreadyRunning.Name).Tagged(kErrAlreadyRunning));
  }
  auto close_mutex = base::ScopeExit([mutex] { CloseHandle(mutex); });

  BeDpiAware();
  Tray tray(opts, RegistryNotificationsOn());
  // Set before MakeWindow, so the window's first messages can reach the tray. It is cleared only
  // after the window is destroyed, because guards run in reverse order.
  g_current = &tray;
  auto forget = base::ScopeExit([] { g_current = nullptr; });

  if (auto st = tray.MakeIcons(); !st) return st;
  if (auto st = tray.MakeWindow(); !st) return st;
  auto drop_window = base::ScopeExit([&tray] {
    if (IsWindow(tray.Window())) DestroyWindow(tray.Window());
    UnregisterClassW(kWindowClass, GetModuleHandleW(nullptr));
  });

  // A missing taskbar is not fatal. The icon appears when the taskbar sends TaskbarCreated.
  if (auto st = tray.Add(); !st) {
    opts.Log.Warn("The icon waits for the taskbar", {{"error", st.error()}});
  }

  auto poll_ctx = ctx->Child();
  std::jthread poller([&tray, poll_ctx] { tray.Watch(poll_ctx); });
  // Declared last, so it runs first: the poller has stopped posting before the window and class
  // are removed.
  auto stop_poller = base::ScopeExit([&] {
    poll_ctx->Cancel();
    poller.join();
  });

  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return base::Ok();
}

}  // namespace tray
