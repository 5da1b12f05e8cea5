// A stand-in for a system program in the update's tests on Windows. Copied
// under the name of the program it stands for, it appends one line to
// "calls.txt" beside itself: its own file name, then each argument as it
// arrived, separated by tabs. When "<its name>.exit" lies beside it, it
// exits with the number that starts that file's first line, printing what
// follows the number and its spaces; otherwise it exits with 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  std::wstring dir = path.substr(0, path.find_last_of(L"\\/"));
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  std::string line = Utf8(name.c_str());
  for (int i = 1; i < argc; i++) line += "\t" + Utf8(argv[i]);
  line += "\n";
  if (FILE* f = _wfopen((dir + L"\\calls.txt").c_str(), L"ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  int code = 0;
  if (FILE* f = _wfopen((dir + L"\\" + name + L".exit").c_str(), L"rb")) {
    char buf[256] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) {
      char* rest = nullptr;
      code = static_cast<int>(std::strtol(buf, &rest, 10));
      while (*rest == ' ') rest++;
      std::fputs(rest, stdout);
    }
    std::fclose(f);
  }
  return code;
}
