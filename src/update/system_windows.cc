/*
 * These are the Windows operations for the update. A scheduled task running as SYSTEM at every
 * start runs the guard. net.exe stops and starts the service, and the installer runs with
 * silent-mode flags and its own log. System programs are run by their full path in the system
 * folder through RunSystemProgram. Starter creates the task and runs it at once, and Finished
 * deletes it. Finished also starts the tray through the start_in_session_ member;
 * StartInUserSession launches a program in the console user's session.
 */
#include "update/system_windows.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
#include <userenv.h>
#include <wtsapi32.h>
// clang-format on
// The service control header's macro would rename System's method.
#undef StartService

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf16.h"

namespace update {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "<what>: <the system's text for GetLastError()>".
base::Error SysFailure(std::string_view what) {
  // The error code is read before any other call can overwrite it.
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER, the system allocates the text and stores its address in `text`, and `n`
  // is its length in characters.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The trim removes the line break that system messages end with. If no text exists, the message
  // falls back to "error <code>".
  std::string msg = n != 0 ? std::string(base::TrimSpace(base::Utf8FromWide({text, n})))
                           : fmt::format("error {}", code);
  if (text != nullptr) ::LocalFree(text);
  return base::Error(fmt::format("{}: {}", what, msg));
}

// The command line of `program` and `args`: the program in double quotes,
// each argument quoted when it holds white space. Only our own fixed words
// are passed, never a double quote.
std::wstring CommandLineOf(const std::string& program, const std::vector<std::string>& args) {
  // The program is always quoted, so a path with spaces, such as one under Program Files, stays
  // one word.
  std::string line = "\"" + program + "\"";
  for (const auto& a : args) {
    line += ' ';
    // Only arguments holding a space or tab get quotes. Others are passed as they are.
    line += a.find_first_of(" \t") == std::string::npos ? a : "\"" + a + "\"";
  }
  return base::WideFromUtf8(line);
}

}  // namespace

std::string_view PlatformName() { return "windows"; }

std::string InstallerName(std::string_view version) {
  return std::string(kInstallerPrefix) + std::string(version) + ".exe";
}

std::vector<std::string> ReplaceablePrograms(const std::string& agent) {
  // These are the agent and the print program, which must lie in the agent's folder.
  return {agent, base::DirName(agent) + "\\" + std::string(kPrintProgram)};
}

std::string AgentProgram() {
  wchar_t* dir = nullptr;
  std::string root = "C:\\Program Files";
  // If the known-folder lookup fails, the usual English default is kept.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &dir))) {
    root = base::Utf8FromWide(dir);
  }
  ::CoTaskMemFree(dir);
  return root + "\\Velpadro\\" + std::string(kAgentImage);
}

std::unique_ptr<System> NewSystem() { return std::make_unique<WindowsSystem>(); }

std::string SystemProgramsDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // A result of 0 is a failure. A result above MAX_PATH is the size that would be needed, which
  // means the buffer was too small. Both fall back to the usual folder.
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\System32";
  return base::Utf8FromWide({buf, n});
}

std::string NativePath(std::string_view path) {
  std::string out(path);
  // Only slashes are changed. Every other character is kept.
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

base::Status RunSystemProgram(const base::ContextPtr& ctx, const std::string& system_dir,
                              std::string_view name, const std::vector<std::string>& args) {
  base::CommandResult result;
  // Running by full path in the system folder means a program of the same name earlier on PATH is
  // never picked.
  auto ran =
      base::RunCommand(ctx, NativePath(system_dir + "\\" + std::string(name)), args, {}, &result);
  if (ran) return base::Ok();
  std::string text = fmt::format("{}: {}", name, ran.error().Message());
  std::string_view out = base::TrimSpace(result.Output);
  if (!out.empty()) text += fmt::format(" {}", out);
  return base::Fail(base::Error(std::move(text), ran.error()));
}

std::string TaskCommand(const std::string& updater, const std::string& settings_path) {
  // Both paths are quoted so that spaces in them do not split the task's command.
  return fmt::format("\"{}\" guard -config \"{}\"", updater, settings_path);
}

std::vector<std::string> InstallerArgs(const std::string& log_path) {
  // The installer runs with no windows or message boxes and no restart, and writes its own log to
  // `log_path`.
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/LOG=" + log_path};
}

base::Status StartInUserSession(const std::string& program, const std::vector<std::string>& args) {
  DWORD session = ::WTSGetActiveConsoleSessionId();
  // 0xFFFFFFFF is the answer when no session is attached to the console.
  if (session == 0xFFFFFFFF) return base::Failf("nobody is signed in at the console");
  HANDLE token = nullptr;
  if (!::WTSQueryUserToken(session, &token)) {
    return base::Fail(SysFailure("cannot get the console user's token"));
  }
  // The token is closed on every return after this point.
  std::unique_ptr<void, decltype(&::CloseHandle)> token_owner(token, &::CloseHandle);
  void* env = nullptr;
  // The process gets the console user's own environment, not the service's. FALSE leaves out the
  // calling process's variables.
  if (!::CreateEnvironmentBlock(&env, token, FALSE)) {
    return base::Fail(SysFailure("cannot build the console user's environment"));
  }
  std::unique_ptr<void, decltype(&::DestroyEnvironmentBlock)> env_owner(env,
                                                                        &::DestroyEnvironmentBlock);
  std::wstring app = base::WideFromUtf8(program);
  std::wstring cmd = CommandLineOf(program, args);
  // lpDesktop takes a writable buffer, hence an array rather than a literal. It names the
  // interactive desktop.
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // The command line is passed as writable data, because CreateProcessAsUserW may change it.
  // CREATE_UNICODE_ENVIRONMENT matches the wide block that CreateEnvironmentBlock builds.
  if (!::CreateProcessAsUserW(token, app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT, env, nullptr, &si, &pi)) {
    return base::Fail(SysFailure(fmt::format("cannot start {}", program)));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // The handles are closed at once: the started program is not waited for.
  return base::Ok();
}

StartFunc Starter(std::string settings_path, std::function<base::Result<std::string>()> self_exe,
                  std::string system_dir) {
  return [settings_path = std::move(settings_path), self_exe = std::move(self_exe),
          system_dir = std::move(system_dir)](const std::string& dir) -> base::Status {
    auto exe = self_exe();
    if (!exe) return base::Fail(exe.error());
    auto folder = Folder::Open(dir);
    if (!folder) return base::Fail(folder.error());
    // Unlike the program copy, no path check is done here before copying.
    if (auto st = folder->CopyIn(*exe, kUpdaterFile); !st) return st;
    const std::string command =
        TaskCommand(NativePath(folder->PathOf(kUpdaterFile)), NativePath(settings_path));
    auto ctx = base::Context::Background();
    const std::string task(kTaskName);
    // "/F" replaces a task of the same name left from an earlier update. ONSTART with SYSTEM and
    // HIGHEST makes the guard run with full rights at every start.
    if (auto st = RunSystemProgram(ctx, system_dir, "schtasks.exe",
                                   {"/Create", "/F", "/TN", task, "/SC", "ONSTART", "/RU", "SYSTEM",
                                    "/RL", "HIGHEST", "/TR", command});
        !st) {
      return st;
    }
    // "/Run" starts the task now, and its status is what the starter returns.
    return RunSystemProgram(ctx, system_dir, "schtasks.exe", {"/Run", "/TN", task});
  };
}

base::Status WindowsSystem::RunInstaller(const base::ContextPtr& ctx, const Folder& dir,
                                         const std::string& installer) {
  base::CommandResult result;
  // The installer is named through the folder's handle path. Its log goes to install.log through
  // the log flag, not through captured output.
  auto ran = base::RunCommand(ctx, NativePath(dir.HandlePath(installer)),
                              InstallerArgs(NativePath(dir.PathOf(kInstallLog))), {}, &result);
  if (ran) return base::Ok();
  // A failure is wrapped with the installer's name.
  return base::Fail(base::Error::Wrap(installer, ran.error()));
}

base::Status WindowsSystem::StopService() {
  auto ctx = base::Context::Background();
  // net stop's result is what counts. taskkill then forcibly ends any process still running the
  // agent's image, and its own failure, for example when none is left, is ignored.
  auto stopped = RunSystemProgram(ctx, system_dir_, "net.exe", {"stop", std::string(kServiceName)});
  (void)RunSystemProgram(ctx, system_dir_, "taskkill.exe", {"/f", "/im", std::string(kAgentImage)});
  return stopped;
}

base::Status WindowsSystem::StartService() {
  return RunSystemProgram(base::Context::Background(), system_dir_, "net.exe",
                          {"start", std::string(kServiceName)});
}

void WindowsSystem::Finished(const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    // The program name is lowered before the comparison, because Windows file names ignore case.
    if (Lower(base::BaseName(program)) == kAgentImage) {
      (void)start_in_session_(program, {"tray"});
    }
  }
  (void)RunSystemProgram(base::Context::Background(), system_dir_, "schtasks.exe",
                         {"/Delete", "/F", "/TN", std::string(kTaskName)});
}

}  // namespace update
