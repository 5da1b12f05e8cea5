#include "settingsui/instance_windows.h"

#include <windows.h>

#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/scope.h"
#include "base/utf16.h"
#include "base/winerror.h"

namespace settingsui {

namespace {

// The mailbox's size: a length (4 bytes), then the launch as a JSON array.
constexpr DWORD kBoxSize = 64 * 1024;

base::Error LastError(std::string_view what) { return base::WindowsError(what, GetLastError()); }

std::wstring ObjectName(const std::string& name, std::string_view ending) {
  return base::WideFromUtf8("Local\\" + name + std::string(ending));
}

// The handles of the mailbox, made or opened (the first of either kind of
// process makes them).
struct Mailbox {
  HANDLE Section = nullptr;
  HANDLE Ready = nullptr;   // auto-reset: a launch is in the box
  HANDLE Taken = nullptr;   // auto-reset: the first process read it
  HANDLE Writer = nullptr;  // mutex: one later launch writes at a time
  char* View = nullptr;

  ~Mailbox() {
    if (View != nullptr) UnmapViewOfFile(View);
    for (HANDLE h : {Section, Ready, Taken, Writer})
      if (h != nullptr) CloseHandle(h);
  }

  base::Status Open(const std::string& name) {
    Section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBoxSize,
                                 ObjectName(name, "-launch").c_str());
    if (Section == nullptr) return base::Fail(LastError("CreateFileMapping"));
    View = static_cast<char*>(MapViewOfFile(Section, FILE_MAP_ALL_ACCESS, 0, 0, kBoxSize));
    if (View == nullptr) return base::Fail(LastError("MapViewOfFile"));
    Ready = CreateEventW(nullptr, FALSE, FALSE, ObjectName(name, "-launch-ready").c_str());
    Taken = CreateEventW(nullptr, FALSE, FALSE, ObjectName(name, "-launch-taken").c_str());
    Writer = CreateMutexW(nullptr, FALSE, ObjectName(name, "-launch-writer").c_str());
    if (Ready == nullptr || Taken == nullptr || Writer == nullptr)
      return base::Fail(LastError("CreateEvent"));
    return base::Ok();
  }
};

DWORD Millis(std::chrono::milliseconds d) {
  return static_cast<DWORD>(std::max<long long>(0, d.count()));
}

// How a hand-over ended.
enum class Handed { kTaken, kPlaceFree };

// Hands `args` to the first process through the mailbox. kPlaceFree: the
// first process ended without taking them, and this one now holds `lock`.
base::Result<Handed> HandOver(Mailbox& box, HANDLE lock, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  boost::json::array a;
  for (const auto& s : args) a.emplace_back(s);
  auto text = base::json::Serialize(boost::json::value(std::move(a)));
  if (!text) return base::Fail(text.error());
  if (text->size() > kBoxSize - 4) return base::Fail(base::Error("the launch is too long"));
  DWORD w = WaitForSingleObject(box.Writer, Millis(limit));
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED)
    return base::Fail(base::Error("the open settings page did not take the launch"));
  base::ScopeExit release([&] { ReleaseMutex(box.Writer); });
  uint32_t n = static_cast<uint32_t>(text->size());
  std::memcpy(box.View, &n, 4);
  std::memcpy(box.View + 4, text->data(), n);
  // A launch taken before (by a first process that then ended) must not
  // count for this one.
  ResetEvent(box.Taken);
  // The first process brings its page to the front: this launch (from the
  // tray, which allowed it) lets it.
  AllowSetForegroundWindow(ASFW_ANY);
  SetEvent(box.Ready);
  HANDLE events[2] = {box.Taken, lock};
  DWORD r = WaitForMultipleObjects(2, events, FALSE, Millis(limit));
  if (r == WAIT_OBJECT_0) return Handed::kTaken;
  // Not taken: the box is free again for the next process.
  ResetEvent(box.Ready);
  if (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1) return Handed::kPlaceFree;
  return base::Fail(base::Error("the open settings page did not take the launch"));
}

std::vector<std::string> ReadLaunch(const Mailbox& box) {
  uint32_t n = 0;
  std::memcpy(&n, box.View, 4);
  std::vector<std::string> out;
  if (n > kBoxSize - 4) return out;
  auto v = base::json::Parse(std::string_view(box.View + 4, n));
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array())
    if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

}  // namespace

base::Status RunWindowsInstance(const std::vector<std::string>& args,
                                const WindowsInstanceHooks& hooks,
                                const WindowsInstanceOptions& opts) {
  Mailbox box;
  if (auto st = box.Open(opts.Name); !st) return st;
  HANDLE lock = CreateMutexW(nullptr, FALSE, ObjectName(opts.Name, "").c_str());
  if (lock == nullptr) return base::Fail(LastError("CreateMutex"));
  base::ScopeExit close_lock([&] { CloseHandle(lock); });
  // Abandoned: the process that held it ended without letting go.
  DWORD w = WaitForSingleObject(lock, Millis(opts.Replace));
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    if (w != WAIT_TIMEOUT) return base::Fail(LastError("WaitForSingleObject"));
    auto handed = HandOver(box, lock, args, opts.HandOver);
    if (!handed) return base::Fail(handed.error());
    if (*handed == Handed::kTaken) return base::Ok();
    // The first one was ending: this launch is the first now.
  }
  base::ScopeExit release([&] { ReleaseMutex(lock); });

  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) return base::Fail(LastError("CreateEvent"));
  base::ScopeExit close_stop([&] { CloseHandle(stop); });
  std::thread listener([&] {
    HANDLE events[2] = {stop, box.Ready};
    for (;;) {
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
      std::vector<std::string> later = ReadLaunch(box);
      if (hooks.Later && !hooks.Later(later)) return;
      SetEvent(box.Taken);
    }
  });
  auto st = hooks.Primary();
  SetEvent(stop);
  listener.join();
  return st;
}

}  // namespace settingsui
