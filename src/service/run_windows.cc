// Running the agent as a Windows service: the dispatcher, the handler's
// state sequence, and telling a service start from a console one.
// windows.h first: tlhelp32.h needs its types.
#include <windows.h>
//
#include <tlhelp32.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/utf16.h"
#include "service/control.h"
#include "service/run.h"
#include "service/scm_windows.h"

namespace service {
namespace scm {

constexpr std::chrono::milliseconds kDefaultStopWait{15000};
constexpr DWORD kStopWaitHint = 20000;

struct Handler::Shared {
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<DWORD> Controls;
  std::optional<base::Status> Result;
};

Handler::Handler(RunFunc run, ReportFn report, std::chrono::milliseconds stop_wait)
    : run_(std::move(run)),
      report_(std::move(report)),
      stop_wait_(stop_wait.count() > 0 ? stop_wait : kDefaultStopWait),
      shared_(std::make_shared<Shared>()) {
  current_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
}

DWORD Handler::Control(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
      break;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
  {
    std::lock_guard lock(shared_->Mu);
    shared_->Controls.push_back(control);
  }
  shared_->Cv.notify_all();
  return NO_ERROR;
}

void Handler::Report(DWORD state, DWORD accepted, DWORD wait_hint) {
  current_.dwCurrentState = state;
  current_.dwControlsAccepted = accepted;
  current_.dwWaitHint = wait_hint;
  // A pending state counts its reports; the others carry no checkpoint.
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  current_.dwCheckPoint = pending ? ++checkpoint_ : 0;
  report_(current_);
}

SERVICE_STATUS Handler::Execute() {
  Report(SERVICE_START_PENDING, 0, 0);

  auto ctx = base::Context::Background()->Child();
  std::thread([run = run_, ctx, shared = shared_] {
    base::Status st = run(ctx, [] {});
    {
      std::lock_guard lock(shared->Mu);
      shared->Result = std::move(st);
    }
    shared->Cv.notify_all();
  }).detach();

  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);

  bool failed = false;
  std::unique_lock lock(shared_->Mu);
  for (;;) {
    shared_->Cv.wait(lock, [&] { return !shared_->Controls.empty() || shared_->Result; });
    if (!shared_->Controls.empty()) {
      DWORD control = shared_->Controls.front();
      shared_->Controls.pop_front();
      if (control == SERVICE_CONTROL_INTERROGATE) {
        lock.unlock();
        report_(current_);
        lock.lock();
        continue;
      }
      // Stop or shutdown.
      lock.unlock();
      Report(SERVICE_STOP_PENDING, 0, kStopWaitHint);
      ctx->Cancel();
      lock.lock();
      shared_->Cv.wait_for(lock, stop_wait_, [&] { return shared_->Result.has_value(); });
      break;
    }
    // The run function ended by itself: a failure unless someone stopped it.
    failed = !shared_->Result->has_value() && !ctx->Done();
    break;
  }
  lock.unlock();
  ctx->Cancel();

  current_.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  current_.dwServiceSpecificExitCode = failed ? 1 : 0;
  Report(SERVICE_STOPPED, 0, 0);
  return current_;
}

}  // namespace scm

namespace {

// The one service run of this process, for the dispatcher's callbacks.
struct Dispatch {
  std::wstring Name;
  RunFunc Run;
  RunOptions Opts;
  SERVICE_STATUS_HANDLE Status = nullptr;
  scm::Handler* Handler = nullptr;
};
Dispatch* g_dispatch = nullptr;

DWORD WINAPI HandlerEx(DWORD control, DWORD, void*, void* context) {
  return static_cast<scm::Handler*>(context)->Control(control);
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  Dispatch& d = *g_dispatch;
  scm::Handler handler(
      d.Run,
      [&d](const SERVICE_STATUS& st) {
        ::SetServiceStatus(d.Status, const_cast<SERVICE_STATUS*>(&st));
      },
      d.Opts.StopWait);
  d.Status = ::RegisterServiceCtrlHandlerExW(d.Name.c_str(), HandlerEx, &handler);
  if (d.Status == nullptr) return;
  handler.Execute();
  // The handler is gone once this returns; the service is stopped, so the
  // manager sends no more requests.
}

// The parent process's ID and the image name of `pid`'s parent, from one
// snapshot of the process list.
struct Parent {
  DWORD Pid = 0;
  std::wstring Image;
};

std::optional<Parent> ParentOf(DWORD pid) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::optional<DWORD> parent_pid;
  std::vector<PROCESSENTRY32W> all;
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    all.push_back(entry);
    if (entry.th32ProcessID == pid) parent_pid = entry.th32ParentProcessID;
  }
  ::CloseHandle(snap);
  if (!parent_pid) return std::nullopt;
  for (const auto& e : all) {
    if (e.th32ProcessID == *parent_pid) return Parent{*parent_pid, e.szExeFile};
  }
  return std::nullopt;
}

// Whether process `pid` runs %SystemRoot%\System32\services.exe.
bool IsSystemServicesExe(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  wchar_t image[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(image));
  const bool got = ::QueryFullProcessImageNameW(process, 0, image, &size);
  ::CloseHandle(process);
  if (!got) return false;
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring want = std::wstring(system, n) + L"\\services.exe";
  return ::CompareStringOrdinal(image, static_cast<int>(size), want.c_str(),
                                static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool IsService() {
  // Started by the service control manager: the parent is services.exe,
  // and either this process runs in session 0 (where services run and no
  // user signs in) or the parent is the system's own services.exe (Wine
  // runs everything in one session). Asking the dispatcher instead would
  // take seconds to fail in a console.
  auto parent = ParentOf(::GetCurrentProcessId());
  if (!parent) return false;
  if (::CompareStringOrdinal(parent->Image.c_str(), -1, L"services.exe", -1, TRUE) != CSTR_EQUAL) {
    return false;
  }
  DWORD session = 1;
  if (::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0) return true;
  return IsSystemServicesExe(parent->Pid);
}

int RunAsService(RunFunc run, RunOptions opts) {
  Dispatch d{
      std::wstring(base::WideFromUtf8(opts.ServiceName.empty() ? kServiceName : opts.ServiceName)),
      std::move(run), opts};
  g_dispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.Name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  g_dispatch = nullptr;
  return ok ? 0 : 1;
}

}  // namespace service
