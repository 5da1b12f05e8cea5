// The child programs here are this test program itself, started with a
// first argument "--vp-helper=<mode>": a static initializer catches that
// before the tests start and plays the part the mode names.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/utf16.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr std::wstring_view kHelperFlag = L"--vp-helper=";

void Write(HANDLE h, std::string_view s) {
  DWORD n = 0;
  ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void Out(std::string_view s) { Write(::GetStdHandle(STD_OUTPUT_HANDLE), s); }

std::wstring Self() {
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return buf;
}

// Starts this program again with `args`, inheriting our standard handles.
void StartSelf(const std::wstring& args) {
  std::wstring line = L"\"" + Self() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    Out("cannot start\n");
    ::ExitProcess(70);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

std::string EnvVar(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 1024);
  return n ? Utf8FromWide(std::wstring_view(buf, n)) : "<unset>";
}

// The helper parts. Each ends the process; none returns.
[[noreturn]] void RunHelper(const std::wstring& mode, const std::vector<std::wstring>& args) {
  if (mode == L"echo") {
    // Each argument as the runtime's parser gave it, one a line.
    for (const auto& a : args) Out(Utf8FromWide(a) + "\n");
  } else if (mode == L"exit") {
    Out("boom\n");
    Write(::GetStdHandle(STD_ERROR_HANDLE), "bang\n");
    ::ExitProcess(3);
  } else if (mode == L"env") {
    Out(EnvVar(L"VP_TEST_VALUE") + "\n" + EnvVar(L"VP_CASE") + "\n");
    wchar_t dir[MAX_PATH];
    Out(Utf8FromWide(std::wstring_view(dir, ::GetCurrentDirectoryW(MAX_PATH, dir))) + "\n");
  } else if (mode == L"flood") {
    Out(std::string(100000, 'z'));
  } else if (mode == L"tree") {
    // Starts a grandchild that holds the mutex args[0], then hangs.
    StartSelf(std::wstring(kHelperFlag) + L"hold " + args.at(0));
    ::Sleep(INFINITE);
  } else if (mode == L"hold") {
    HANDLE m = ::OpenMutexW(SYNCHRONIZE, FALSE, args.at(0).c_str());
    if (!m || ::WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) ::ExitProcess(71);
    Out("held\n");
    ::Sleep(INFINITE);
  } else if (mode == L"signal-hang") {
    HANDLE e = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, args.at(0).c_str());
    if (!e) ::ExitProcess(72);
    ::SetEvent(e);
    ::Sleep(INFINITE);
  } else if (mode == L"record") {
    // Writes the other arguments into the file args[0], then sets the event
    // args[1].
    std::string text;
    for (size_t i = 2; i < args.size(); ++i) text += Utf8FromWide(args[i]) + "|";
    HANDLE f =
        ::CreateFileW(args.at(0).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    Write(f, text);
    ::CloseHandle(f);
    HANDLE e = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, args.at(1).c_str());
    ::SetEvent(e);
  }
  ::ExitProcess(0);
}

const bool kHelperChecked = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv && argc >= 2 && std::wstring_view(argv[1]).starts_with(kHelperFlag)) {
    std::vector<std::wstring> args(argv + 2, argv + argc);
    RunHelper(std::wstring(argv[1] + kHelperFlag.size()), args);
  }
  if (argv) ::LocalFree(argv);
  return true;
}();

std::string HelperPath() { return Utf8FromWide(Self()); }

std::string Flag(const char* mode) { return Utf8FromWide(kHelperFlag) + mode; }

// A name for a kernel object that no other run uses.
std::wstring UniqueName(const wchar_t* what) {
  static int n = 0;
  return std::wstring(L"Local\\velpadro-test-") + what + L"-" +
         std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++n);
}

// Upper bound for waits on events that should come at once; reaching it is
// a failure, never the way a test passes.
constexpr DWORD kHangGuardMs = 60000;

TEST(RunCommand, ArgumentsArriveIntact) {
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "tab\there",
      "quote\"inside",
      "\"",
      "trailing\\",
      "trailing space\\",
      "C:\\Program Files\\x\\",
      "\\\\server\\share\\",
      "back\\\\\"quote",
      "back\\slash in middle",
      "\\\"",
      "caf\xc3\xa9 \xe2\x82\xac",
      "& < > ^ %PATH% $(x) ;",
      "-print-to",
      "Printer \"HQ\" 2\\",
  };
  std::vector<std::string> all = {Flag("echo")};
  all.insert(all.end(), args.begin(), args.end());
  auto r = RunCommand(Context::Background(), HelperPath(), all);
  ASSERT_TRUE(r) << r.error().Message();
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(r->Output, want);
  EXPECT_EQ(r->ExitCode, 0);
}

TEST(RunCommand, ExitStatusKeepsMergedOutput) {
  CommandResult res;
  auto r = RunCommand(Context::Background(), HelperPath(), {Flag("exit")}, {}, &res);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "exit status 3");
  EXPECT_FALSE(r.error().Is(kCommandTimedOut));
  EXPECT_FALSE(r.error().Is(kCommandNotStarted));
  EXPECT_EQ(res.Output, "boom\nbang\n");
  EXPECT_EQ(res.ExitCode, 3);
}

TEST(RunCommand, MissingProgramIsNotStarted) {
  for (const std::string program :
       {"C:\\nonexistent\\prog.exe", "velpadro-no-such-program", "C:\\nonexistent\\run.bat"}) {
    auto r = RunCommand(Context::Background(), program, {});
    ASSERT_FALSE(r) << program;
    EXPECT_TRUE(r.error().Is(kCommandNotStarted)) << program;
    EXPECT_EQ(r.error().Message().rfind("fork/exec " + program + ": ", 0), 0u)
        << r.error().Message();
  }
  EXPECT_TRUE(
      RunCommand(Context::Background(), "C:\\nonexistent\\prog.exe", {}).error().IsNotExist());
  // A batch file would be run by cmd.exe, which reads the arguments: refused
  // even when it exists.
  ScopedTempDir dir;
  std::string bat = dir / "x.cmd";
  ASSERT_TRUE(WriteFileAtomic(bat, "@echo hi\r\n", kPrivateFile));
  auto r = RunCommand(Context::Background(), bat, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCommandNotStarted)) << r.error().Message();
}

TEST(RunCommand, NameIsLookedUpOnPath) {
  // "whoami" without folder or extension is found in the system folder.
  auto r = RunCommand(Context::Background(), "whoami", {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Output.empty());
}

TEST(RunCommand, TimeLimitKillsTheWholeTree) {
  // The child starts a grandchild that takes a mutex and reports it, then
  // both hang. A grandchild killed with the tree leaves the mutex abandoned.
  // A limit reached before the grandchild got going proves nothing: longer
  // limits are tried until it did.
  bool proved = false;
  for (auto limit = 500ms; !proved && limit <= 32s; limit *= 2) {
    std::wstring name = UniqueName(L"mutex");
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    CommandResult res;
    auto r = RunCommand(Context::Background(), HelperPath(), {Flag("tree"), Utf8FromWide(name)},
                        {.Timeout = limit}, &res);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCommandTimedOut));
    EXPECT_EQ(r.error().Message(), "signal: killed");
    EXPECT_EQ(res.ExitCode, -1);
    if (res.Output.find("held") != std::string::npos) {
      proved = true;
      EXPECT_EQ(::WaitForSingleObject(mutex, kHangGuardMs), WAIT_ABANDONED);
    }
    ::CloseHandle(mutex);
  }
  EXPECT_TRUE(proved) << "the grandchild never took its mutex";
}

TEST(RunCommand, ContextEndKillsTheChild) {
  std::wstring name = UniqueName(L"event");
  HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(started, nullptr);
  auto ctx = Context::Background()->Child();
  std::jthread canceller([ctx, started] {
    ::WaitForSingleObject(started, kHangGuardMs);
    ctx->Cancel();
  });
  CommandResult res;
  auto r = RunCommand(ctx, HelperPath(), {Flag("signal-hang"), Utf8FromWide(name)}, {}, &res);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kCommandTimedOut));
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_EQ(::WaitForSingleObject(started, 0), WAIT_OBJECT_0);
  canceller.join();
  ::CloseHandle(started);

  auto again = RunCommand(ctx, HelperPath(), {Flag("exit")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kCanceled));
}

TEST(RunCommand, EnvironmentAndFolder) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VP_CASE", L"old"));
  ScopedTempDir dir;
  auto r = RunCommand(Context::Background(), HelperPath(), {Flag("env")},
                      {.Env = {{"VP_TEST_VALUE", "x=y z"}, {"vp_case", "new"}}, .Dir = dir.Path()});
  ::SetEnvironmentVariableW(L"VP_CASE", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  std::string got_dir = r->Output.substr(r->Output.rfind('\n', r->Output.size() - 2) + 1);
  EXPECT_EQ(r->Output.substr(0, r->Output.size() - got_dir.size()), "x=y z\nnew\n");
  // The same folder, with the system's separators and letter case.
  std::wstring want = WideFromUtf8(dir.Path());
  std::replace(want.begin(), want.end(), L'/', L'\\');
  EXPECT_EQ(::CompareStringOrdinal(WideFromUtf8(got_dir.substr(0, got_dir.size() - 1)).c_str(), -1,
                                   want.c_str(), -1, TRUE),
            CSTR_EQUAL)
      << got_dir << " vs " << dir.Path();
}

TEST(RunCommand, OutputCap) {
  auto r = RunCommand(Context::Background(), HelperPath(), {Flag("flood")}, {.MaxOutput = 1000});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, std::string(1000, 'z'));
}

TEST(StartDetached, PassesArgumentsAndDoesNotWait) {
  ScopedTempDir dir;
  std::string out = dir / "out";
  std::wstring name = UniqueName(L"done");
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(done, nullptr);
  auto st = StartDetached(HelperPath(), {Flag("record"), out, Utf8FromWide(name), "settings",
                                         "-config", "C:\\a b\\agent.json", "-tab", "queue"});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(::WaitForSingleObject(done, kHangGuardMs), WAIT_OBJECT_0);
  ::CloseHandle(done);
  std::ifstream in(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "settings|-config|C:\\a b\\agent.json|-tab|queue|");

  auto missing = StartDetached(dir / "no-such-program.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_EQ(missing.error().Message().rfind("fork/exec " + (dir / "no-such-program.exe"), 0), 0u);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(path->ends_with("\\base_test.exe")) << *path;
  EXPECT_NE(::GetFileAttributesW(WideFromUtf8(*path).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ProcessID(), static_cast<int>(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace base
