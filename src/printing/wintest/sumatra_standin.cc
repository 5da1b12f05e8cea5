// A stand-in for SumatraPDF in the Windows tests: takes SumatraPDF's
// command line, writes each argument on a line of its own to the file named
// by VELPADRO_STANDIN_LOG (when set), and sends the PDF (the last argument)
// unchanged, as a RAW document named after the PDF's file name, to the
// printer named after -print-to, or to the default printer after
// -print-to-default.
//
// VELPADRO_STANDIN_MODE changes what it does, or the first line of the file
// named by VELPADRO_STANDIN_MODE_FILE when that file exists (so that a
// program that runs the stand-in for a long time, the agent, can be switched
// between prints):
//   fail   writes "cannot print: the printer jammed" and exits with 3
//   quiet  exits with 2, writing nothing
//   hang   writes its process ID to VELPADRO_STANDIN_PARENT (when set),
//          starts a copy of itself in mode "child" (which shares its output
//          and writes its process ID to VELPADRO_STANDIN_CHILD), then waits
//          forever; the copy waits forever too
#include <windows.h>
#include <winspool.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return L"";
  return std::wstring(buf, n);
}

bool WriteWhole(const std::wstring& path, const std::string& data) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size();
  ::CloseHandle(h);
  return ok;
}

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

int Fail(const char* what) {
  std::fprintf(stderr, "%s (error %lu)\n", what, ::GetLastError());
  return 1;
}

int Hang(bool child) {
  if (child) {
    std::wstring pid_file = Env(L"VELPADRO_STANDIN_CHILD");
    if (!pid_file.empty()) WriteWhole(pid_file, std::to_string(::GetCurrentProcessId()));
  } else {
    std::wstring pid_file = Env(L"VELPADRO_STANDIN_PARENT");
    if (!pid_file.empty()) WriteWhole(pid_file, std::to_string(::GetCurrentProcessId()));
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ::SetEnvironmentVariableW(L"VELPADRO_STANDIN_MODE", L"child");
    std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Inherits our standard handles: it holds the output pipe open too.
    if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
      return Fail("cannot start the child");
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::Sleep(INFINITE);
  return 0;
}

// The mode: the mode file's first line when it exists, else the variable.
std::wstring Mode() {
  std::wstring file = Env(L"VELPADRO_STANDIN_MODE_FILE");
  if (!file.empty()) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      char buf[64];
      DWORD got = 0;
      std::string text;
      if (::ReadFile(h, buf, sizeof buf, &got, nullptr)) text.assign(buf, got);
      ::CloseHandle(h);
      text = text.substr(0, text.find_first_of("\r\n"));
      return std::wstring(text.begin(), text.end());
    }
  }
  return Env(L"VELPADRO_STANDIN_MODE");
}

int PrintRaw(const std::wstring& printer, const std::wstring& pdf) {
  HANDLE file = ::CreateFileW(pdf.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("cannot open the PDF");
  std::string bytes;
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  ::CloseHandle(file);

  HANDLE h = nullptr;
  if (!::OpenPrinterW(const_cast<wchar_t*>(printer.c_str()), &h, nullptr))
    return Fail("cannot open the printer");
  std::wstring doc = pdf.substr(pdf.find_last_of(L"\\/") + 1);
  DOC_INFO_1W info{doc.data(), nullptr, const_cast<wchar_t*>(L"RAW")};
  int code = 0;
  if (::StartDocPrinterW(h, 1, reinterpret_cast<BYTE*>(&info)) == 0) {
    code = Fail("cannot start the document");
  } else {
    DWORD written = 0;
    if (!::StartPagePrinter(h) ||
        !::WritePrinter(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written) ||
        written != bytes.size() || !::EndPagePrinter(h))
      code = Fail("cannot send the document");
    if (!::EndDocPrinter(h) && code == 0) code = Fail("cannot end the document");
  }
  ::ClosePrinter(h);
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // A hanging copy's own child, whatever the mode file says.
  if (Env(L"VELPADRO_STANDIN_MODE") == L"child") return Hang(true);
  std::wstring mode = Mode();

  std::wstring log = Env(L"VELPADRO_STANDIN_LOG");
  if (!log.empty()) {
    std::string lines;
    for (int i = 1; i < argc; ++i) lines += Utf8(argv[i]) + "\n";
    if (!WriteWhole(log, lines)) return Fail("cannot write the argument log");
  }
  if (mode == L"fail") {
    std::printf("cannot print: the printer jammed\n");
    return 3;
  }
  if (mode == L"quiet") return 2;
  if (mode == L"hang") return Hang(false);

  std::wstring printer;
  bool to_default = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"-print-to" && i + 1 < argc) printer = argv[++i];
    if (a == L"-print-to-default") to_default = true;
  }
  if (to_default) {
    wchar_t name[512];
    DWORD len = 512;
    if (!::GetDefaultPrinterW(name, &len)) return Fail("no default printer");
    printer = name;
  }
  if (printer.empty() || argc < 2) {
    std::fprintf(stderr, "usage: -print-to NAME | -print-to-default ... -silent FILE.pdf\n");
    return 1;
  }
  return PrintRaw(printer, argv[argc - 1]);
}
