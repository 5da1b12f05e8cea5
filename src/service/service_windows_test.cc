// windows.h first: shellapi.h needs its types.
#include <windows.h>
//
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/argquote.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "service/console.h"
#include "service/control.h"
#include "service/run.h"
#include "service/scm_windows.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- helpers ----

fs::path Beside(const wchar_t* name) {
  // GetModuleFileNameW with a null module gives the running test executable's own path, so helper
  // programs are looked up in the same folder as the tests; n is the count of characters written,
  // used as the string's length.
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path() / name;
}

// Each instance is a fresh folder under the system temp directory, named from the process id and a
// per-process counter so that tests in one process and tests in parallel processes never share a
// folder.
class TempDir {
 public:
  // A space in the name, so every command line here needs its quotes.
  TempDir() {
    path_ = fs::temp_directory_path() / (L"vp service " + std::to_wstring(::GetCurrentProcessId()) +
                                         L"-" + std::to_wstring(counter_++));
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal, such as a file still held open by a service,
  // from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  // Shared by all instances and atomic, so two folders made in one process get different suffixes
  // even when made from different threads.
  static inline std::atomic<int> counter_{0};
  fs::path path_;
};

// Reads the whole file as bytes, with no newline translation; a file that does not exist or cannot
// be opened gives an empty string, which lets expectations on marker files fail with a readable
// value.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for `done` to hold, checking every few milliseconds; false when it
// still does not after a generous bound (a hung test must end).
template <typename F>
bool WaitUntil(F done) {
  // The deadline is fixed once, before the first check, so a slow done() cannot stretch the wait.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    // done() is checked before the clock, so it gets at least one try even when the deadline has
    // already passed.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Wine's ntdll exports wine_get_version and the Windows one does not, so finding that export tells
// the two apart.
bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A service name of this test alone: the tests of this program run side by
// side in one Wine prefix.
std::wstring TestServiceName() {
  // Only valid inside a running test: the test's own name makes the service name, and the process
  // id keeps two runs of the same test apart.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return base::WideFromUtf8(std::string("VpTest-") + info->name() + "-" +
                            std::to_string(::GetCurrentProcessId()));
}

// The command line starts vp-service-testprog.exe from beside the test executable with the words
// "service", the folder, and a mode chosen by the test; the program reports back through files in
// that folder.
scm::Registration TestRegistration(const fs::path& dir, const char* mode) {
  const std::vector<std::string> args = {"service", dir.string(), mode};
  // The display name is unique as well: the manager refuses a second
  // service of the same display name.
  return scm::Registration{
      TestServiceName(), TestServiceName() + L" display", base::WideFromUtf8(kDescription),
      base::WideFromUtf8(CommandLine(Beside(L"vp-service-testprog.exe").string(), args))};
}

// Opens the local service manager with full access; Manager is null when that fails, for example
// without administrator rights, and the destructor closes only a handle that was opened.
struct Scm {
  SC_HANDLE Manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ~Scm() {
    if (Manager) ::CloseServiceHandle(Manager);
  }
};

// Holds one service handle; a name that does not exist, or that cannot be opened, leaves the
// handle null, which is what Exists reports.
class Service {
 public:
  Service(const Scm& scm, const std::wstring& name)
      : h_(::OpenServiceW(scm.Manager, name.c_str(), SERVICE_ALL_ACCESS)) {}
  ~Service() {
    if (h_) ::CloseServiceHandle(h_);
  }
  bool Exists() const { return h_ != nullptr; }
  // Closing the handle early matters: a service marked for deletion stays registered while any
  // handle to it is open, this one included.
  void Close() {
    if (h_) ::CloseServiceHandle(h_);
    h_ = nullptr;
  }
  SC_HANDLE get() const { return h_; }
  // The result of QueryServiceStatusEx is not checked; on failure the zero-filled struct comes
  // back, whose state 0 matches no service state, so WaitState keeps waiting until its bound.
  SERVICE_STATUS_PROCESS Status() const {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    ::QueryServiceStatusEx(h_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                           &needed);
    return st;
  }
  // Polls the status every few milliseconds through WaitUntil, so it returns false after about 60
  // seconds rather than hanging.
  bool WaitState(DWORD state) const {
    return WaitUntil([&] { return Status().dwCurrentState == state; });
  }

 private:
  SC_HANDLE h_;
};

// Removes the test's service whatever happened.
struct Cleanup {
  std::wstring Name;
  ~Cleanup() { (void)scm::Uninstall(Name, 20s, 20ms); }
};

// ---- command lines ----

TEST(CommandLine, TheSystemSplitsItBackIntoTheSameWords) {
  // Each case lists the program path followed by its arguments; the cases cover spaces, a trailing
  // backslash, an empty word, an embedded quote, backslashes before a quote, and a tab.
  const std::vector<std::vector<std::string>> cases = {
      {R"(C:\Program Files\Velpadro\velpadro-agent.exe)", "-config",
       R"(C:\ProgramData\Velpadro\agent.json)"},
      {R"(C:\agent.exe)", "-config", R"(C:\shop settings\)"},
      {R"(C:\agent.exe)", "", R"(a"b)", R"(\\server\share\x y\\)", "tab\there", R"(q\"q)"},
  };
  for (const auto& words : cases) {
    // CommandLine takes the program and the arguments separately, while CommandLineToArgvW gives
    // them back as one list, so words[0] is split off here and compared together with the rest.
    const std::vector<std::string> args(words.begin() + 1, words.end());
    const std::wstring line = base::WideFromUtf8(CommandLine(words[0], args));
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < argc; ++i) back.push_back(base::Utf8FromWide(argv[i]));
    ::LocalFree(argv);
    // The built line is printed on a mismatch so the quoting can be seen.
    EXPECT_EQ(back, words) << base::Utf8FromWide(line);
  }
}

TEST(AdminHint, OnlyForAccessDenied) {
  // Access denied gains the administrator hint, and the original error is kept as its cause.
  base::Error denied = AdminHint(base::WindowsError("", ERROR_ACCESS_DENIED));
  EXPECT_EQ(denied.Message(), base::WindowsErrorText(ERROR_ACCESS_DENIED) +
                                  ": run this from a terminal opened as administrator");
  ASSERT_NE(denied.Cause(), nullptr);
  EXPECT_EQ(denied.Cause()->Message(), base::WindowsErrorText(ERROR_ACCESS_DENIED));

  // Any other error comes back with its message unchanged and no cause attached.
  base::Error other = AdminHint(base::WindowsError("", ERROR_SERVICE_EXISTS));
  EXPECT_EQ(other.Message(), base::WindowsErrorText(ERROR_SERVICE_EXISTS));
  EXPECT_EQ(other.Cause(), nullptr);
}

// ---- the handler's state sequence ----

struct Seen {
  // One reported SERVICE_STATUS, reduced to the fields the handler sets; the defaulted equality
  // lets ElementsAre compare whole reports.
  DWORD State, Accepted, WaitHint, CheckPoint, Exit, Specific;
  bool operator==(const Seen&) const = default;
};

// Found by googletest through argument-dependent lookup, so a failed ElementsAre prints each
// report by field instead of as raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{state " << s.State << ", accepted " << s.Accepted << ", hint " << s.WaitHint
      << ", checkpoint " << s.CheckPoint << ", exit " << s.Exit << "/" << s.Specific << "}";
}

// Collects every status the handler reports, in order; reports can arrive from the thread running
// Execute and from the thread calling Control, hence the mutex.
class Recorder {
 public:
  // The callback captures this, so the Recorder must outlive the handler; every test declares the
  // Recorder before the handler, so the handler is destroyed first.
  scm::Handler::ReportFn Fn() {
    return [this](const SERVICE_STATUS& st) {
      std::lock_guard lock(mu_);
      seen_.push_back({st.dwCurrentState, st.dwControlsAccepted, st.dwWaitHint, st.dwCheckPoint,
                       st.dwWin32ExitCode, st.dwServiceSpecificExitCode});
    };
  }
  // Returns a copy taken under the lock, so callers can inspect it while reports keep arriving.
  std::vector<Seen> Get() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

constexpr DWORD kStopShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
// The expected reports: start pending at checkpoint 1, running with stop and shutdown accepted,
// stop pending at checkpoint 2 with a 20000 ms wait hint, and stopped.
const Seen kStartPending{SERVICE_START_PENDING, 0, 0, 1, 0, 0};
const Seen kRunning{SERVICE_RUNNING, kStopShutdown, 0, 0, 0, 0};
const Seen kStopPending{SERVICE_STOP_PENDING, 0, 20000, 2, 0, 0};
const Seen kStopped{SERVICE_STOPPED, 0, 0, 0, 0, 0};
// A run that fails on its own is reported as ERROR_SERVICE_SPECIFIC_ERROR with 1 as the
// service-specific code.
const Seen kStoppedFailed{SERVICE_STOPPED, 0, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1};

TEST(Handler, StopAndShutdownCancelTheRunAndStopWithExitCodeZero) {
  for (DWORD control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
    Recorder rec;
    // The control is sent only after the run has started, so it always lands while the service is
    // running and the sequence of reports is fixed.
    std::promise<void> started;
    // Set only after the run's context is cancelled and Wait returns; checking it after Execute
    // proves Execute waited for the run.
    std::atomic<bool> returned{false};
    scm::Handler h(
        [&](base::ContextPtr ctx, std::function<void()>) {
          started.set_value();
          ctx->Wait();
          returned = true;
          // An error after a stop is no failure of the service.
          return base::Status(base::Failf("interrupted"));
        },
        rec.Fn(), 0ms);
    auto result = std::async(std::launch::async, [&] { return h.Execute(); });
    started.get_future().wait();
    EXPECT_EQ(h.Control(control), static_cast<DWORD>(NO_ERROR));
    SERVICE_STATUS last = result.get();
    EXPECT_TRUE(returned) << "the handler returned before the run function";
    EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_THAT(rec.Get(), ::testing::ElementsAre(kStartPending, kRunning, kStopPending, kStopped))
        << "control " << control;
  }
}

// Here the run returns without any control, so its own result decides the final report and no
// stop-pending report appears.
TEST(Handler, ARunEndingByItselfSetsTheExitCode) {
  struct Case {
    bool Fails;
    Seen Want;
  };
  for (const Case& c : {Case{true, kStoppedFailed}, Case{false, kStopped}}) {
    Recorder rec;
    scm::Handler h(
        [&](base::ContextPtr, std::function<void()>) {
          return c.Fails ? base::Status(base::Failf("cannot load")) : base::Ok();
        },
        rec.Fn(), 0ms);
    h.Execute();
    EXPECT_THAT(rec.Get(), ::testing::ElementsAre(kStartPending, kRunning, c.Want));
  }
}

TEST(Handler, InterrogateReportsTheStatusAgainAndOtherRequestsAreRefused) {
  Recorder rec;
  std::promise<void> started;
  scm::Handler h(
      [&](base::ContextPtr ctx, std::function<void()>) {
        started.set_value();
        ctx->Wait();
        return base::Ok();
      },
      rec.Fn(), 0ms);
  auto result = std::async(std::launch::async, [&] { return h.Execute(); });
  started.get_future().wait();
  // Pause is not accepted, so the handler answers ERROR_CALL_NOT_IMPLEMENTED and records no
  // report.
  EXPECT_EQ(h.Control(SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(h.Control(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  // Waiting for the interrogate report before stopping keeps the second running report ahead of
  // the stop-pending one in the recording.
  ASSERT_TRUE(WaitUntil([&] { return rec.Get().size() == 3; }));
  h.Control(SERVICE_CONTROL_STOP);
  result.get();
  EXPECT_THAT(rec.Get(),
              ::testing::ElementsAre(kStartPending, kRunning, kRunning, kStopPending, kStopped));
}

TEST(Handler, AStopDoesNotWaitForeverForAStuckRun) {
  Recorder rec;
  std::promise<void> started;
  // The run captures the shared_future by value, so it stays valid even if the run is still
  // blocked after the test's locals are gone.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  scm::Handler h(
      [&started, released](base::ContextPtr, std::function<void()>) {
        started.set_value();
        released.wait();  // ignores its context
        return base::Ok();
      },
      rec.Fn(), 50ms);
  auto result = std::async(std::launch::async, [&] { return h.Execute(); });
  started.get_future().wait();
  h.Control(SERVICE_CONTROL_STOP);
  EXPECT_EQ(result.get().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_THAT(rec.Get(), ::testing::ElementsAre(kStartPending, kRunning, kStopPending, kStopped));
  // Lets the blocked run return after the checks, so its thread does not wait forever.
  release->set_value();
}

// ---- registration, through the seam where Wine does not follow ----

// Records what Install hands to ChangeServiceConfig2W for the settings Wine
// refuses, answers success for them, and passes the description through.
class Config2Spy {
 public:
  // Replaces the seam for the three settings Wine refuses, copying what each pointed-to structure
  // holds during the call, since those structures belong to Install; the description and any other
  // level go through to the real call.
  Config2Spy() {
    scm::SetChangeConfig2([this](SC_HANDLE s, DWORD level, void* info) -> BOOL {
      switch (level) {
        case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
          Delayed = static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart;
          return TRUE;
        case SERVICE_CONFIG_FAILURE_ACTIONS: {
          auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
          ResetPeriod = fa->dwResetPeriod;
          RebootMsg = fa->lpRebootMsg ? std::optional<std::wstring>(fa->lpRebootMsg) : std::nullopt;
          Command = fa->lpCommand ? std::optional<std::wstring>(fa->lpCommand) : std::nullopt;
          Actions.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
          return TRUE;
        }
        case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
          OnErrors =
              static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
          return TRUE;
        default:
          return ::ChangeServiceConfig2W(s, level, info);
      }
    });
  }
  // Clears the replacement, so later tests and Install calls use the real function again.
  ~Config2Spy() { scm::SetChangeConfig2(nullptr); }

  // Optional, so a setting that was never applied can be told apart from one applied as FALSE.
  std::optional<BOOL> Delayed, OnErrors;
  DWORD ResetPeriod = 0;
  std::optional<std::wstring> RebootMsg, Command;
  std::vector<SC_ACTION> Actions;
};

// The first call only asks for the size needed; the buffer is then sized from it, and a failure of
// the second call leaves it empty, which callers check.
std::vector<BYTE> Config2(SC_HANDLE s, DWORD level) {
  DWORD needed = 0;
  ::QueryServiceConfig2W(s, level, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  if (!::QueryServiceConfig2W(s, level, buf.data(), needed, &needed)) buf.clear();
  return buf;
}

TEST(Install, RegistersStartsUpdatesAndUninstallRemoves) {
  TempDir dir;
  Config2Spy spy;
  // The "wait" mode makes the test program keep running until it is told to stop.
  const auto reg = TestRegistration(dir.Path(), "wait");
  Cleanup cleanup{reg.Name};

  auto first = scm::Install(reg);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(spy.Delayed, TRUE);
  EXPECT_EQ(spy.OnErrors, TRUE);
  // 86400 seconds, so the failure count is reset after one day without failures.
  EXPECT_EQ(spy.ResetPeriod, 86400u);
  EXPECT_EQ(spy.RebootMsg, L"");
  EXPECT_EQ(spy.Command, L"");
  ASSERT_EQ(spy.Actions.size(), 3u);
  // Three restart actions, after 5, 30 and 60 seconds.
  const DWORD delays[] = {5000, 30000, 60000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(spy.Actions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(spy.Actions[i].Delay, delays[i]) << i;
  }

  Scm scm;
  Service svc(scm, reg.Name);
  ASSERT_TRUE(svc.Exists());
  ASSERT_TRUE(svc.WaitState(SERVICE_RUNNING));
  // The test program creates "running" once its run has begun and writes "1" to "isservice" when
  // it sees itself run by the service manager.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.Path() / "running"); }));
  EXPECT_EQ(Read(dir.Path() / "isservice"), "1") << "the service did not know it was one";

  DWORD needed = 0;
  ::QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(::QueryServiceConfigW(svc.get(), cfg, needed, &needed));
  EXPECT_EQ(std::wstring(cfg->lpBinaryPathName), reg.CommandLine);
  EXPECT_EQ(cfg->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(cfg->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(std::wstring(cfg->lpServiceStartName), L"LocalSystem");
  EXPECT_EQ(std::wstring(cfg->lpDisplayName), reg.DisplayName);
  auto desc = Config2(svc.get(), SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(desc.empty());
  EXPECT_EQ(std::wstring(reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.data())->lpDescription),
            reg.Description);

  // Again, with a new command line: rewritten, and the running service is
  // left running (the same process), not started twice.
  const DWORD pid = svc.Status().dwProcessId;
  auto again = reg;
  again.CommandLine += L" extra";
  again.DisplayName += L", renamed";
  // Cleared so that seeing TRUE again proves the second Install applied the setting once more, not
  // just kept the earlier value.
  spy.Delayed.reset();
  auto second = scm::Install(again);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(spy.Delayed, TRUE);
  ::QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
  buf.assign(needed, 0);
  cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(::QueryServiceConfigW(svc.get(), cfg, needed, &needed));
  EXPECT_EQ(std::wstring(cfg->lpBinaryPathName), again.CommandLine);
  EXPECT_EQ(std::wstring(cfg->lpDisplayName), again.DisplayName);
  EXPECT_EQ(std::wstring(cfg->lpServiceStartName), L"LocalSystem");
  EXPECT_EQ(svc.Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // An unchanged process id shows the running service was neither stopped nor started again by the
  // second Install.
  EXPECT_EQ(svc.Status().dwProcessId, pid);

  // Uninstall must stop the service before deleting it; the test program writes "1" to "stopped"
  // when its run is stopped.
  ASSERT_TRUE(scm::Uninstall(reg.Name, 20s, 20ms));
  EXPECT_EQ(Read(dir.Path() / "stopped"), "1") << "the run was not stopped before the delete";
  // The service goes once the last handle to it is closed.
  svc.Close();
  // A fresh handle fails to open once the deletion has completed.
  EXPECT_FALSE(Service(scm, reg.Name).Exists());

  // A second Uninstall of the same name fails with a readable not-installed message.
  auto gone = scm::Uninstall(reg.Name, 20s, 20ms);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "the " + base::Utf8FromWide(reg.Name) + " service is not installed");
}

TEST(Uninstall, AServiceThatDoesNotStopIsDeletedAnywayAndGoesWhenItEnds) {
  TempDir dir;
  Config2Spy spy;
  // The "stuck" mode makes the test program ignore the stop request.
  const auto reg = TestRegistration(dir.Path(), "stuck");
  Cleanup cleanup{reg.Name};
  auto st = scm::Install(reg);
  ASSERT_TRUE(st) << st.error().Message();
  Scm scm;
  DWORD pid = 0;
  {
    Service svc(scm, reg.Name);
    ASSERT_TRUE(svc.WaitState(SERVICE_RUNNING));
    pid = svc.Status().dwProcessId;
  }
  ASSERT_NE(pid, 0u);

  // A short stop wait in place of the 20 seconds.
  ASSERT_TRUE(scm::Uninstall(reg.Name, 200ms, 10ms));
  {
    // Marked for deletion, still stopping.
    Service svc(scm, reg.Name);
    ASSERT_TRUE(svc.Exists());
    EXPECT_EQ(svc.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  }
  // Ending the process by hand stands in for the stuck service finally exiting; after that, the
  // manager removes the service.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
  EXPECT_TRUE(WaitUntil([&] { return !Service(scm, reg.Name).Exists(); }))
      << "still registered after its process ended";
}

TEST(Install, AFailedRecoverySettingStopsTheInstallAndLeavesTheServiceInstalled) {
  struct Case {
    DWORD Level;
    std::string Want;
  };
  const Case cases[] = {
      {SERVICE_CONFIG_FAILURE_ACTIONS,
       "service installed, but its restart-after-crash setting failed: "},
      {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
       "service installed, but its restart-after-error setting failed: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Config2Spy spy;
    // Overrides the spy's replacement for this case only: the chosen level fails with
    // ERROR_INVALID_PARAMETER, the description goes to the real call, and everything else pretends
    // success; the spy's destructor clears it afterwards.
    scm::SetChangeConfig2([&](SC_HANDLE s, DWORD level, void* info) -> BOOL {
      if (level == c.Level) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      if (level == SERVICE_CONFIG_DESCRIPTION) return ::ChangeServiceConfig2W(s, level, info);
      return TRUE;
    });
    const auto reg = TestRegistration(dir.Path(), "wait");
    Cleanup cleanup{reg.Name};
    auto st = scm::Install(reg);
    ASSERT_FALSE(st);
    // The message names which recovery setting failed, followed by the system's text for the
    // error.
    EXPECT_EQ(st.error().Message(), c.Want + base::WindowsErrorText(ERROR_INVALID_PARAMETER));
    Scm scm;
    Service svc(scm, reg.Name);
    EXPECT_TRUE(svc.Exists());
    // A failed step must leave the service created but never started.
    EXPECT_EQ(svc.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED))
        << "started after a failed step";
  }
}

// ---- the real service manager, as the system (or Wine) has it ----

TEST(Install, WithTheSystemsOwnCallsAndTheServiceRunThrough) {
  TempDir dir;
  const auto reg = TestRegistration(dir.Path(), "wait");
  Cleanup cleanup{reg.Name};
  auto st = scm::Install(reg);
  // No spy here, so Install meets the real service manager, whose behaviour differs between
  // Windows and Wine.
  if (UnderWine()) {
    // Wine refuses the delayed start (ERROR_INVALID_LEVEL): the install
    // stops there with that error, the service created.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), base::WindowsErrorText(ERROR_INVALID_LEVEL));
  } else {
    ASSERT_TRUE(st) << st.error().Message();
  }
  Scm scm;
  Service svc(scm, reg.Name);
  ASSERT_TRUE(svc.Exists());
  // Under Wine the install stops before starting the service, so the test starts it itself to run
  // the rest of the checks.
  if (svc.Status().dwCurrentState == SERVICE_STOPPED) {
    ASSERT_TRUE(::StartServiceW(svc.get(), 0, nullptr)) << ::GetLastError();
  }
  ASSERT_TRUE(svc.WaitState(SERVICE_RUNNING));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.Path() / "running"); }));
  EXPECT_EQ(Read(dir.Path() / "isservice"), "1");

  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(svc.get(), SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Interrogating through the real manager must report the same accepted controls that the handler
  // tests expect.
  EXPECT_EQ(status.dwControlsAccepted, kStopShutdown);

  ASSERT_TRUE(::ControlService(svc.get(), SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(svc.WaitState(SERVICE_STOPPED));
  EXPECT_EQ(svc.Status().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Read(dir.Path() / "stopped"), "1");
}

TEST(RunAsService, TheServiceManagerSeesTheRunsExitCode) {
  struct Case {
    const char* Mode;
    DWORD Exit, Specific;
  };
  // In "fail" mode the run returns an error on its own and in "ok" mode it succeeds; the manager
  // must see the matching exit codes.
  for (const Case& c : {Case{"fail", ERROR_SERVICE_SPECIFIC_ERROR, 1}, Case{"ok", NO_ERROR, 0}}) {
    TempDir dir;
    Config2Spy spy;  // so that Install goes as far as the start
    const auto reg = TestRegistration(dir.Path(), c.Mode);
    Cleanup cleanup{reg.Name};
    auto st = scm::Install(reg);
    ASSERT_TRUE(st) << st.error().Message();
    Scm scm;
    Service svc(scm, reg.Name);
    // Waiting for "running" first makes sure the stop seen next is the run's own end, not a
    // failure to start.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.Path() / "running"); })) << c.Mode;
    ASSERT_TRUE(svc.WaitState(SERVICE_STOPPED)) << c.Mode;
    EXPECT_EQ(svc.Status().dwWin32ExitCode, c.Exit) << c.Mode;
    EXPECT_EQ(svc.Status().dwServiceSpecificExitCode, c.Specific) << c.Mode;
  }
}

// Under Wine the dispatcher takes 10 s to refuse.
TEST(RunAsService, OutsideTheServiceManagerTheDispatcherFails) {
  // This test process was not started by the service manager, so the dispatcher cannot connect and
  // RunAsService returns 1.
  EXPECT_EQ(RunAsService([](base::ContextPtr, std::function<void()>) { return base::Ok(); }), 1);
}

// ---- a console run ----

TEST(IsService, NotInAConsoleRun) { EXPECT_FALSE(IsService()); }

// Only disk files and pipes count as redirected; character devices such as a console, and unknown
// or remote types, do not.
TEST(RedirectedFileType, FilesAndPipesOnly) {
  struct Case {
    DWORD Type;
    bool Want;
  };
  for (const Case& c :
       {Case{FILE_TYPE_DISK, true}, Case{FILE_TYPE_PIPE, true}, Case{FILE_TYPE_CHAR, false},
        Case{FILE_TYPE_UNKNOWN, false}, Case{FILE_TYPE_REMOTE, false}}) {
    EXPECT_EQ(RedirectedFileType(c.Type), c.Want) << c.Type;
  }
}

TEST(ConsoleRun, CtrlCStopsTheWindowedProgramAndRedirectionsAreKept) {
  struct Case {
    // The launcher arguments are the stream to redirect, the target file, a ready marker path, the
    // program to run, and that program's own arguments, "console" and the folder.
    const char* Redirected;  // the stream the launcher sends to a file
    std::string WantFile, WantStreams;
  };
  // The stream not redirected is given none and is the console afterwards.
  // (Wine's console without a display takes no text and keeps no screen, so
  // what it shows cannot be read back.)
  const Case cases[] = {
      {"out", "to stdout\n", "out=file err=console"},
      {"err", "to stderr\n", "out=console err=file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.Path() / "redirected.txt";
    const std::vector<std::string> args = {c.Redirected,
                                           file.string(),
                                           (dir.Path() / "ready").string(),
                                           Beside(L"vp-service-testprog.exe").string(),
                                           "console",
                                           dir.Path().string()};
    // CreateProcessW may write into the command line buffer, which is why a modifiable wstring is
    // passed through data().
    std::wstring line =
        base::WideFromUtf8(CommandLine(Beside(L"vp-console-launcher.exe").string(), args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A console of its own, so that its Ctrl+C reaches nobody else.
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                                 nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    ::CloseHandle(pi.hThread);
    // Two minutes is the bound for the whole console run; a timeout fails the case instead of
    // hanging.
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    // Starts at 99 so that an exit code that could not be read never looks like success.
    DWORD code = 99;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);

    EXPECT_EQ(code, 0u) << c.Redirected;
    // The test program records how its run was stopped; only a Ctrl+C stop gives this text.
    EXPECT_EQ(Read(dir.Path() / "stopped"), "stopped by Ctrl+C");
    EXPECT_EQ(Read(dir.Path() / "isservice"), "0");
    EXPECT_EQ(Read(file), c.WantFile);
    // The test program writes which of its two streams went to a file and which to the console.
    EXPECT_EQ(Read(dir.Path() / "streams"), c.WantStreams);
  }
}

}  // namespace
}  // namespace service
