// A stand-in for schtasks.exe in the Wine prefix of the update's end-to-end
// test. Wine's own schtasks cannot create a task that runs as SYSTEM (it
// exits 1 without a word), so the test puts this program in its place in
// System32. It keeps what a task scheduler would, in the folder "tasks"
// beside itself:
//
//   /Create ... /TN NAME ... /TR COMMAND   writes COMMAND to "NAME.task"
//   /Run /TN NAME                          starts COMMAND, not waited for
//   /Delete ... /TN NAME                   removes "NAME.task"
//
// and appends every call (its arguments, tab-separated) to "calls.txt"
// there. A started task gets the computer's own environment, as a task of
// the system account does (not its caller's: under Wine a service's
// environment differs from the console's), plus the NAME=value lines of
// "environment.txt" in that folder when the test wrote one. It is started
// as a child of the service manager, as the task scheduler's service would
// start it, and so out of its caller's job: the agent's child programs run
// in a job that ends with them and lets none of them break away.
//
// Exit code 0 on success; 1 with a message otherwise.
#include <windows.h>
// After windows.h, which they build on.
#include <tlhelp32.h>
#include <userenv.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring Folder() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  return path.substr(0, path.find_last_of(L"\\/")) + L"\\tasks";
}

std::string Utf8(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring Wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "ERROR: %s\n", why.c_str());
  return 1;
}

// The value after the switch `name` (compared without regard to case).
std::wstring Option(const std::vector<std::wstring>& args, const wchar_t* name) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (::lstrcmpiW(args[i].c_str(), name) == 0) return args[i + 1];
  }
  return L"";
}

// The computer's environment block with the test's extra lines, as
// NAME=value\0...\0\0.
std::wstring TaskEnvironment(const std::wstring& folder) {
  std::wstring block;
  void* env = nullptr;
  if (::CreateEnvironmentBlock(&env, nullptr, FALSE) && env != nullptr) {
    for (auto* p = static_cast<const wchar_t*>(env); *p != L'\0'; p += wcslen(p) + 1) {
      block += p;
      block += L'\0';
    }
    ::DestroyEnvironmentBlock(env);
  }
  std::ifstream extra(std::filesystem::path(folder + L"\\environment.txt"));
  for (std::string line; std::getline(extra, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('=') == std::string::npos) continue;
    block += Wide(line);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// services.exe, opened to be a parent.
HANDLE ServiceManager() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  HANDLE found = nullptr;
  for (BOOL more = ::Process32FirstW(snap, &e); more && found == nullptr;
       more = ::Process32NextW(snap, &e)) {
    if (::lstrcmpiW(e.szExeFile, L"services.exe") == 0) {
      found = ::OpenProcess(PROCESS_CREATE_PROCESS, FALSE, e.th32ProcessID);
    }
  }
  ::CloseHandle(snap);
  return found;
}

int Run(const std::wstring& folder, const std::wstring& name) {
  std::ifstream f(std::filesystem::path(folder + L"\\" + name + L".task"), std::ios::binary);
  if (!f) return Fail("The system cannot find the file specified.");
  std::stringstream text;
  text << f.rdbuf();
  std::wstring command = Wide(text.str());
  std::wstring env = TaskEnvironment(folder);
  // The task's process is the service manager's child, as the scheduler's
  // service is: the caller's job (which allows no breakaway) ends with it.
  HANDLE parent = ServiceManager();
  if (parent == nullptr)
    return Fail("cannot open services.exe: error " + std::to_string(::GetLastError()));
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent,
                                   sizeof parent, nullptr, nullptr)) {
    return Fail("cannot name the parent: error " + std::to_string(::GetLastError()));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT;
  BOOL ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, env.data(),
                             nullptr, &si.StartupInfo, &pi);
  DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(parent);
  if (!ok) return Fail("cannot start " + Utf8(command) + ": error " + std::to_string(err));
  BOOL in_job = FALSE;
  ::IsProcessInJob(pi.hProcess, nullptr, &in_job);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (in_job) return Fail("the task's process landed in its caller's job");
  std::printf("SUCCESS: Attempted to run the scheduled task \"%s\".\n", Utf8(name).c_str());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  const std::wstring folder = Folder();
  ::CreateDirectoryW(folder.c_str(), nullptr);
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : "\t") + Utf8(a);
  if (FILE* log = _wfopen((folder + L"\\calls.txt").c_str(), L"ab")) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
  if (args.empty()) return Fail("no command");
  const std::wstring name = Option(args, L"/TN");
  if (name.empty()) return Fail("no task name (/TN)");
  const std::wstring task = folder + L"\\" + name + L".task";
  if (::lstrcmpiW(args[0].c_str(), L"/Create") == 0) {
    std::wstring command = Option(args, L"/TR");
    if (command.empty()) return Fail("no command (/TR)");
    std::ofstream out(std::filesystem::path(task), std::ios::binary | std::ios::trunc);
    out << Utf8(command);
    if (!out.flush()) return Fail("cannot write the task");
    std::printf("SUCCESS: The scheduled task \"%s\" has successfully been created.\n",
                Utf8(name).c_str());
    return 0;
  }
  if (::lstrcmpiW(args[0].c_str(), L"/Run") == 0) return Run(folder, name);
  if (::lstrcmpiW(args[0].c_str(), L"/Delete") == 0) {
    if (!::DeleteFileW(task.c_str())) return Fail("The system cannot find the file specified.");
    std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n",
                Utf8(name).c_str());
    return 0;
  }
  return Fail("unknown command " + Utf8(args[0]));
}
