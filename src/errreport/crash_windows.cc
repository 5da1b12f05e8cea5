// Crash capture on Windows: an exception nobody handles (access violation,
// stack overflow, illegal instruction, division by zero...) reaches the
// process's unhandled-exception filter, which writes the crash note with
// plain file calls and lets the process end with the exception's code. An
// abort (SIGABRT in the C runtime) leaves a note the same way, unless the
// terminate handler has already sent the report.
#include <windows.h>

#include <csignal>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/utf16.h"
#include "errreport/crash.h"
#include "errreport/crash_internal.h"

namespace errreport {

namespace {

// Everything the handlers read is prepared before they can run.
wchar_t g_note_path[MAX_PATH * 4];
wchar_t g_tmp_path[MAX_PATH * 4];
LPTOP_LEVEL_EXCEPTION_FILTER g_old_filter = nullptr;
void (*g_old_abort)(int) = SIG_DFL;

std::mutex g_install_mu;
bool g_installed = false;

const char* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW:
      return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_IN_PAGE_ERROR:
      return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "EXCEPTION_DATATYPE_MISALIGNMENT";
    default:
      return nullptr;
  }
}

long long UnixNow() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601-01-01.
  return static_cast<long long>(t.QuadPart / 10000000ULL) - 11644473600LL;
}

// No allocation and no C runtime: the heap or the runtime may be what broke.
void WriteNote(long long code, const char* name) {
  char buf[internal::kNoteTextSize];
  size_t n = internal::NoteText(buf, code, name, UnixNow());
  HANDLE h = ::CreateFileW(g_tmp_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  bool ok = ::WriteFile(h, buf, static_cast<DWORD>(n), &written, nullptr) && written == n;
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (ok)
    ::MoveFileExW(g_tmp_path, g_note_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  DWORD code = info->ExceptionRecord->ExceptionCode;
  WriteNote(static_cast<long long>(code), ExceptionName(code));
  if (g_old_filter != nullptr) return g_old_filter(info);
  // The process ends now with the exception's code as its exit status, with
  // no error dialog waiting for a click that never comes on a service.
  return EXCEPTION_EXECUTE_HANDLER;
}

void OnAbort(int sig) {
  WriteNote(sig, "SIGABRT");
  // Returning lets abort end the process (exit status 3).
}

void DisarmAbortNote() { std::signal(SIGABRT, SIG_DFL); }

}  // namespace

base::Result<std::unique_ptr<CrashGuard>> InstallCrashHandlers(const Reporter& reporter,
                                                               const std::string& folder) {
  std::lock_guard lk(g_install_mu);
  if (g_installed) return base::Failf("the crash handlers are already installed");
  std::wstring note = base::WideFromUtf8(base::JoinPath(folder, kCrashNoteName));
  std::wstring tmp =
      base::WideFromUtf8(base::JoinPath(folder, std::string(".") + kCrashNoteName + ".tmp"));
  if (tmp.size() >= std::size(g_tmp_path))
    return base::Failf("the folder path is too long for a crash note: {}", folder);
  tmp.copy(g_tmp_path, tmp.size());
  g_tmp_path[tmp.size()] = L'\0';
  note.copy(g_note_path, note.size());
  g_note_path[note.size()] = L'\0';

  // Room for the filter on this thread when its stack has overflowed.
  ULONG guarantee = 64 << 10;
  ::SetThreadStackGuarantee(&guarantee);

  g_old_filter = ::SetUnhandledExceptionFilter(OnUnhandledException);
  g_old_abort = std::signal(SIGABRT, OnAbort);
  if (g_old_abort == SIG_ERR) g_old_abort = SIG_DFL;
  internal::InstallTerminateHandler(reporter, DisarmAbortNote);
  g_installed = true;
  return std::unique_ptr<CrashGuard>(new CrashGuard());
}

CrashGuard::~CrashGuard() {
  std::lock_guard lk(g_install_mu);
  internal::RemoveTerminateHandler();
  std::signal(SIGABRT, g_old_abort);
  ::SetUnhandledExceptionFilter(g_old_filter);
  g_old_filter = nullptr;
  g_installed = false;
}

}  // namespace errreport
