// The Windows shell's handlers, driven through its window with the
// notification-area call replaced by a recorder: what Wine's explorer
// cannot show (balloons, a click on one, the taskbar coming back). Needs a
// display: Wine makes no window without one.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/utf16.h"
#include "tray/choice.h"
#include "tray/desktop.h"
#include "tray/shell_windows.h"
#include "tray/tray.h"

namespace tray {
namespace {

constexpr auto kLimit = std::chrono::seconds(60);

struct Call {
  DWORD Message;
  UINT Flags;
  UINT Callback;
  std::string Tip;
  std::string InfoTitle;
  std::string Info;
  DWORD InfoFlags;
  int IconWidth;  // of the icon handed over; 0 when none
};

int IconWidth(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return 0;
  BITMAP bm{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bm.bmWidth;
}

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Call> g_calls;
int g_refused_adds = 0;   // NIM_ADD calls still to refuse, as without a taskbar
bool g_run_over = false;  // the tray's Run returned

BOOL Record(DWORD message, NOTIFYICONDATAW* d) {
  std::lock_guard lock(g_mu);
  if (message == NIM_ADD && g_refused_adds > 0) {
    --g_refused_adds;
    g_calls.push_back({message, d->uFlags, 0, "(refused)", "", "", 0, 0});
    g_cv.notify_all();
    return FALSE;
  }
  g_calls.push_back({message, d->uFlags, d->uCallbackMessage, base::Utf8FromWide(d->szTip),
                     base::Utf8FromWide(d->szInfoTitle), base::Utf8FromWide(d->szInfo),
                     d->dwInfoFlags, (d->uFlags & NIF_ICON) ? IconWidth(d->hIcon) : 0});
  g_cv.notify_all();
  return TRUE;
}

// Waits for a recorded call at or after `from` that `match` takes; a copy
// of it, and its index in *index.
Call WaitFor(const std::function<bool(const Call&)>& match, size_t from = 0,
             size_t* index = nullptr) {
  std::unique_lock lock(g_mu);
  size_t found = SIZE_MAX;
  bool ok = g_cv.wait_for(lock, kLimit, [&] {
    for (size_t i = from; i < g_calls.size(); ++i) {
      if (match(g_calls[i])) {
        found = i;
        return true;
      }
    }
    return g_run_over;
  });
  ok = ok && found != SIZE_MAX;
  EXPECT_TRUE(ok) << "no such shell call";
  if (index) *index = found;
  return ok ? g_calls[found] : Call{};
}

bool HasInfo(size_t from, size_t to) {
  std::lock_guard lock(g_mu);
  for (size_t i = from; i < to && i < g_calls.size(); ++i) {
    if (g_calls[i].Flags & NIF_INFO) return true;
  }
  return false;
}

// A tray on its own thread, its state chosen by the test, its clock one
// minute ahead at every poll, its settings openings recorded.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNotifyIconFunc(Record);
    std::lock_guard lock(g_mu);
    g_calls.clear();
    g_refused_adds = 0;
    g_run_over = false;
  }
  void TearDown() override {
    ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
    SetNotifyIconFunc(nullptr);
    ASSERT_TRUE(SetRegistryNotifications(true));
  }

  void Start() {
    Options o;
    o.Lang = "en";
    o.ReadStatus = [this]() -> std::optional<status::Snapshot> {
      if (!printing_ && stopped_on_.empty()) return std::nullopt;
      status::Snapshot s;
      s.Connected = true;
      s.Queue = {records::QueueItem{.JobID = "1", .State = "in_printer"}};
      if (!stopped_on_.empty()) {
        s.Queue[0].State = "waiting";
        s.Queue[0].Reason = "paper_out";
        s.Queue[0].Label.Printer = stopped_on_;
      }
      return s;
    };
    o.OpenSettings = [this](const std::string& tab) {
      std::lock_guard lock(g_mu);
      opened_.push_back(tab);
      return base::Ok();
    };
    o.StatusEvery = std::chrono::milliseconds(10);
    o.Log = base::Logger(
        std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{log_}));
    o.Now = [this] {
      polls_++;
      return std::chrono::steady_clock::time_point{} + std::chrono::minutes(polls_.load());
    };
    runner_ = std::thread([this, o] {
      result_ = tray::Run(ctx_, o);
      std::lock_guard lock(g_mu);
      g_run_over = true;
      g_cv.notify_all();
    });
  }

  HWND Window() {
    // The window exists by the time the icon is added.
    WaitFor([](const Call& c) { return c.Message == NIM_ADD; });
    return FindWindowW(kWindowClass, kWindowTitle);
  }

  base::ContextPtr ctx_ = base::Context::Background()->Child();
  std::thread runner_;
  base::Status result_;
  std::atomic<bool> printing_ = false;
  std::string stopped_on_;  // a printer out of paper; set before Start
  std::atomic<int> polls_ = 0;
  std::vector<std::string> opened_;  // guarded by g_mu
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
};

TEST_F(ShellTest, IconTooltipBalloonAndItsClick) {
  ASSERT_TRUE(SetRegistryNotifications(true));
  Start();
  HWND hwnd = Window();
  ASSERT_NE(hwnd, nullptr);
  // The version is set right after the add, on the tray's thread: wait for
  // it rather than read the record while that call may still come.
  size_t set_version = SIZE_MAX;
  WaitFor([](const Call& c) { return c.Message == NIM_SETVERSION; }, 0, &set_version);
  EXPECT_EQ(set_version, 1u);
  {
    std::lock_guard lock(g_mu);
    const Call& add = g_calls.front();
    EXPECT_EQ(add.Message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(add.Flags, 0x87u);
    EXPECT_EQ(add.Callback, kTrayCallback);
    EXPECT_EQ(add.Tip, "Velpadro – Ready to print");
  }

  // The service does not answer: error icon and tooltip at once, the
  // balloon two minutes on.
  Call tip = WaitFor([](const Call& c) {
    return c.Message == NIM_MODIFY && c.Tip == "Velpadro – The Velpadro service isn't running";
  });
  EXPECT_EQ(tip.Flags, 0x86u);
  Call balloon = WaitFor([](const Call& c) { return c.Flags == NIF_INFO; });
  EXPECT_EQ(balloon.InfoTitle, "Velpadro isn't running");
  EXPECT_EQ(balloon.InfoFlags, static_cast<DWORD>(NIIF_ERROR | NIIF_RESPECT_QUIET_TIME));
  EXPECT_EQ(balloon.Info.substr(0, 36), "The Velpadro service on this compute");

  // Printing again: a click on the balloon opens the queue tab.
  printing_ = true;
  WaitFor([](const Call& c) { return c.Tip == "Velpadro – Printing: 1 in the queue"; });
  SendMessageW(hwnd, kTrayCallback, 0, NIN_BALLOONUSERCLICK);
  SendMessageW(hwnd, kTrayCallback, 0, NIN_KEYSELECT);
  {
    std::lock_guard lock(g_mu);
    EXPECT_EQ(opened_, (std::vector<std::string>{"queue", ""}));
  }

  // Explorer restarted: the icon comes back with the current state.
  size_t before;
  {
    std::lock_guard lock(g_mu);
    before = g_calls.size();
  }
  SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  size_t again = 0;
  Call add = WaitFor([](const Call& c) { return c.Message == NIM_ADD; }, before, &again);
  EXPECT_EQ(add.Tip, "Velpadro – Printing: 1 in the queue");

  // Sign-out: the icon lets the session end; a sign-out that was called
  // off changes nothing; the end of the session removes the icon and ends
  // the run.
  EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
  EXPECT_TRUE(IsWindow(hwnd));
  SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
  runner_.join();
  EXPECT_TRUE(result_) << result_.error().Message();
  WaitFor([](const Call& c) { return c.Message == NIM_DELETE; }, again);
}

TEST_F(ShellTest, NotificationsOffShowNoBalloonButTheIconStillChanges) {
  ASSERT_TRUE(SetRegistryNotifications(false));
  Start();
  ASSERT_NE(Window(), nullptr);
  size_t down = 0;
  WaitFor([](const Call& c) { return c.Tip == "Velpadro – The Velpadro service isn't running"; }, 0,
          &down);
  // Past the two minutes of the notifier's clock, the next change: every
  // update before it has been handled by then.
  while (polls_ < 4) std::this_thread::yield();
  printing_ = true;
  size_t back = 0;
  WaitFor([](const Call& c) { return c.Tip == "Velpadro – Printing: 1 in the queue"; }, down,
          &back);
  EXPECT_FALSE(HasInfo(0, back + 1));

  // The context's end closes the icon too.
  ctx_->Cancel();
  runner_.join();
  EXPECT_TRUE(result_) << result_.error().Message();
}

TEST_F(ShellTest, TooltipAndBalloonTitleAreCutToTheirFields) {
  ASSERT_TRUE(SetRegistryNotifications(true));
  // 200 characters of one UTF-16 unit each, two bytes each in UTF-8.
  std::string name;
  for (int i = 0; i < 200; ++i) name += "é";
  stopped_on_ = name;
  Start();
  const std::wstring line = base::WideFromUtf8(name + ": out of paper");
  Call tip = WaitFor([](const Call& c) { return c.Message == NIM_MODIFY && (c.Flags & NIF_TIP); });
  EXPECT_EQ(base::WideFromUtf8(tip.Tip), (L"Velpadro – " + line).substr(0, 127));
  Call balloon = WaitFor([](const Call& c) { return c.Flags == NIF_INFO; });
  EXPECT_EQ(base::WideFromUtf8(balloon.InfoTitle), line.substr(0, 63));
  EXPECT_EQ(balloon.InfoFlags, static_cast<DWORD>(NIIF_ERROR | NIIF_RESPECT_QUIET_TIME));
}

TEST_F(ShellTest, BeforeTheTaskbarItWaitsThenAppearsWithTheCurrentState) {
  {
    std::lock_guard lock(g_mu);
    g_refused_adds = 1;
  }
  printing_ = true;
  Start();
  WaitFor([](const Call& c) { return c.Tip == "(refused)"; });
  // The first poll reaches the window (its change of an icon that the
  // taskbar does not have fails unseen).
  WaitFor([](const Call& c) { return c.Message == NIM_MODIFY; });
  HWND hwnd = FindWindowW(kWindowClass, kWindowTitle);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_NE(log_->Contents().find("msg=\"The icon waits for the taskbar\""), std::string::npos)
      << log_->Contents();
  SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  Call add = WaitFor([](const Call& c) { return c.Message == NIM_ADD && c.Tip != "(refused)"; });
  EXPECT_EQ(add.Tip, "Velpadro – Printing: 1 in the queue");
}

// The visible popup menu's window, once there is one.
HWND WaitForMenu() {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (menu && IsWindowVisible(menu)) return menu;
    std::this_thread::yield();
  }
  return nullptr;
}

void CloseMenu(HWND menu) {
  PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (IsWindow(menu) && IsWindowVisible(menu) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(IsWindow(menu) && IsWindowVisible(menu)) << "the menu stays open";
}

TEST_F(ShellTest, MenuAtItsAnchorOrFromTheKeyboardAtThePointer) {
  Start();
  HWND hwnd = Window();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(SetCursorPos(300, 200));
  struct Case {
    WPARAM Anchor;
    POINT Want;
  };
  for (const Case& c : {Case{MAKEWPARAM(120, 140), {120, 140}}, Case{0, {300, 200}}}) {
    PostMessageW(hwnd, kTrayCallback, c.Anchor, MAKELPARAM(WM_CONTEXTMENU, kIconID));
    HWND menu = WaitForMenu();
    ASSERT_NE(menu, nullptr);
    RECT r{};
    GetWindowRect(menu, &r);
    EXPECT_EQ(r.left, c.Want.x);
    EXPECT_EQ(r.top, c.Want.y);
    CloseMenu(menu);
  }
}

// The images are drawn at the small-icon size of the display's scale (16
// at 96 DPI, 32 at 192). VELPADRO_WANT_ICON_SIZE names the size the caller
// set the display up for.
TEST_F(ShellTest, IconsAreDrawnAtTheSmallIconSize) {
  Start();
  Call add = WaitFor([](const Call& c) { return c.Message == NIM_ADD; });
  EXPECT_EQ(add.IconWidth, GetSystemMetrics(SM_CXSMICON));
  if (const char* want = std::getenv("VELPADRO_WANT_ICON_SIZE")) {
    EXPECT_EQ(add.IconWidth, std::atoi(want));
  }
}

TEST_F(ShellTest, ASecondRunInTheSessionIsAlreadyRunning) {
  Start();
  ASSERT_NE(Window(), nullptr);
  auto second = tray::Run(base::Context::Background(), Options{});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
}

}  // namespace
}  // namespace tray
