// A console program for the tests that starts a windowed program in its own
// console, with one standard stream sent to a file, and stops it with Ctrl+C
// the way a person at the prompt would. (Wine turns a signal into Ctrl+C
// only for console programs, so the test cannot send one itself. Under
// Wine a Ctrl+Break sent this way did not reach the program, so only Ctrl+C
// is sent.)
//
//   vp-console-launcher out|err FILE READYFILE PROGRAM [ARGS...]
//
// Gives the program FILE as its standard output (out) or error (err) and no
// other stream, waits until READYFILE exists, sends Ctrl+C to its console,
// waits for the program and exits with its exit code; 90 when the program
// could not be started, 91 when it ended before it was ready, 92 when it did
// not end within a minute.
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
  if (argc < 5) return 2;
  // A console of its own, whoever started this (a Linux process under Wine
  // leaves it one on which Ctrl+C reaches no program), so that the Ctrl+C
  // reaches the program and nobody else.
  ::FreeConsole();
  if (!::AllocConsole()) return 90;
  ::SetConsoleCtrlHandler(KeepRunning, TRUE);
  const bool to_out = std::wstring(argv[1]) == L"out";
  const std::wstring out_file = argv[2];
  const std::filesystem::path ready_file = argv[3];

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = ::CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 90;

  std::vector<std::string> args;
  for (int i = 5; i < argc; ++i) args.push_back(base::Utf8FromWide(argv[i]));
  std::wstring line =
      base::WideFromUtf8(base::WindowsCommandLine(base::Utf8FromWide(argv[4]), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  // The other stream is left out: the program finds it on the console.
  si.hStdOutput = to_out ? out : nullptr;
  si.hStdError = to_out ? nullptr : out;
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
