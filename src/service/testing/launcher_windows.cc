// A console program for the tests that starts a windowed program in its own
// console, with the standard output sent to a file, and stops it with
// Ctrl+C the way a person at the prompt would. (Wine turns a signal into
// Ctrl+C only for console programs, so the test cannot send one itself.)
//
//   vp-console-launcher OUTFILE READYFILE PROGRAM [ARGS...]
//
// Waits until READYFILE exists, sends Ctrl+C to its console, waits for the
// program and exits with its exit code; 90 when the program could not be started, 91 when it
// ended before it was ready, 92 when it did not end within a minute of
// Ctrl+C.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/argquote.h"
#include "base/utf16.h"

namespace {

BOOL WINAPI KeepRunning(DWORD) { return TRUE; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  ::SetConsoleCtrlHandler(KeepRunning, TRUE);
  const std::wstring out_file = argv[1];
  const std::filesystem::path ready_file = argv[2];

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = ::CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 90;

  std::vector<std::string> args;
  for (int i = 4; i < argc; ++i) args.push_back(base::Utf8FromWide(argv[i]));
  std::wstring line =
      base::WideFromUtf8(base::WindowsCommandLine(base::Utf8FromWide(argv[3]), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = nullptr;  // the program finds its standard error on the console
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return 90;
  }
  ::CloseHandle(out);
  ::CloseHandle(pi.hThread);

  // The program says it is ready by a file; waiting on the process as well
  // ends the wait if it dies first.
  while (!std::filesystem::exists(ready_file)) {
    if (::WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) return 91;
  }
  ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 92);
    return 92;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
