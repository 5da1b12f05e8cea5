// Installing and removing the agent as the Windows service "Velpadro"
// through the service control manager.
#include <windows.h>

#include <cerrno>
#include <thread>

#include "base/argquote.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "service/control.h"
#include "service/scm_windows.h"

namespace service {
namespace scm {
namespace {

// The failure count resets after this many seconds without a failure; each failure restarts the
// service after the next delay below, and the last delay repeats for further failures.
constexpr DWORD kResetPeriodSeconds = 86400;
// Restart delays in milliseconds for the first, second and third failure.
constexpr DWORD kRestartDelaysMs[] = {5000, 30000, 60000};
// How long Uninstall waits for a stopping service before deleting it anyway, and how often it
// checks meanwhile.
constexpr std::chrono::milliseconds kUninstallStopWait{20000};
constexpr std::chrono::milliseconds kUninstallPoll{300};

// A function-local static exists before its first use; while it is empty the system call is used.
ChangeConfig2Fn& ChangeConfig2() {
  static ChangeConfig2Fn fn;
  return fn;
}

// Every ChangeServiceConfig2W call in Install goes through here, so a replacement set by
// SetChangeConfig2 sees each structure passed.
BOOL CallChangeConfig2(SC_HANDLE service, DWORD level, void* info) {
  if (const auto& fn = ChangeConfig2()) return fn(service, level, info);
  return ::ChangeServiceConfig2W(service, level, info);
}

// Owns one service control manager handle and closes it on destruction; copying is deleted so the
// handle is closed once, and a null handle is held but never closed.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Reads the thread's last Win32 error, so it has to be called right after the failing call, before
// another call can overwrite that error.
base::Error LastError() { return base::WindowsError("", ::GetLastError()); }

// Fails with the administrator hint added when the error carries EACCES or EPERM.
std::unexpected<base::Error> Hinted(base::Error err) {
  return base::Fail(AdminHint(std::move(err)));
}

// The service's description text and the delayed start, set on a new
// service and again on an existing one.
base::Status SetDescriptionAndDelayedStart(SC_HANDLE service, const Registration& reg) {
  // Copied because SERVICE_DESCRIPTIONW takes a non-const pointer while reg is const.
  std::wstring description = reg.Description;
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!CallChangeConfig2(service, SERVICE_CONFIG_DESCRIPTION, &desc)) return Hinted(LastError());
  // Delayed start applies on top of the SERVICE_AUTO_START start type set at creation or change.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (!CallChangeConfig2(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    return Hinted(LastError());
  }
  return base::Ok();
}

}  // namespace

void SetChangeConfig2(ChangeConfig2Fn fn) { ChangeConfig2() = std::move(fn); }

// Converts the names and the platform command line to UTF-16, in the field order of Registration.
Registration AgentRegistration(const std::string& exe, const std::vector<std::string>& args) {
  return Registration{
      base::WideFromUtf8(kServiceName),
      base::WideFromUtf8(kDisplayName),
      base::WideFromUtf8(kDescription),
      base::WideFromUtf8(CommandLine(exe, args)),
  };
}

base::Status Install(const Registration& reg) {
  // Creating services needs full access to the manager; without administrator rights this open
  // fails and the error gets the hint.
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return Hinted(LastError());

  SC_HANDLE existing = ::OpenServiceW(manager.get(), reg.Name.c_str(), SERVICE_ALL_ACCESS);
  // Installing again reconfigures an existing service of that name instead of creating one, and
  // the ScHandle below then owns its handle.
  const bool created = existing == nullptr;
  // No account name and no password: the local system account.
  ScHandle service(created ? ::CreateServiceW(manager.get(), reg.Name.c_str(),
                                              reg.DisplayName.c_str(), SERVICE_ALL_ACCESS,
                                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                              SERVICE_ERROR_NORMAL, reg.CommandLine.c_str(),
                                              nullptr, nullptr, nullptr, nullptr, nullptr)
                           : existing);
  // Only a failed CreateServiceW gets here, since an existing handle is non-null.
  if (!service) return Hinted(LastError());
  if (!created) {
    // Type, error control, account, load order group and dependencies are
    // left as they are.
    if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                SERVICE_NO_CHANGE, reg.CommandLine.c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr, reg.DisplayName.c_str())) {
      return Hinted(LastError());
    }
  }
  // Set on both paths, so a reinstall refreshes the description as well.
  if (auto st = SetDescriptionAndDelayedStart(service.get(), reg); !st) return st;

  // One restart action per delay: after 5, 30 and 60 seconds.
  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (size_t i = 0; i < std::size(kRestartDelaysMs); ++i) {
    actions[i] = SC_ACTION{SC_ACTION_RESTART, kRestartDelaysMs[i]};
  }
  // Empty texts (not null, which would keep older ones): no reboot message
  // and no command.
  wchar_t none[] = L"";
  // Reset period, reboot message, command, action count and actions, in the structure's field
  // order.
  SERVICE_FAILURE_ACTIONSW failure{kResetPeriodSeconds, none, none,
                                   static_cast<DWORD>(std::size(actions)), actions};
  if (!CallChangeConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    // Reported without the administrator hint: the service itself exists by this point.
    return base::Fail(base::Error::Wrap(
        "service installed, but its restart-after-crash setting failed", LastError()));
  }
  // Makes the recovery actions apply also when the service stops with a failure exit code rather
  // than crashing, which is what Execute's service-specific exit code 1 depends on.
  SERVICE_FAILURE_ACTIONS_FLAG on_errors{TRUE};
  if (!CallChangeConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_errors)) {
    return base::Fail(base::Error::Wrap(
        "service installed, but its restart-after-error setting failed", LastError()));
  }

  SERVICE_STATUS status{};
  // Starts the service when it is stopped or its status cannot be read; a running or pending
  // service is left alone, so a reinstall does not restart it.
  if (!::QueryServiceStatus(service.get(), &status) || status.dwCurrentState == SERVICE_STOPPED) {
    if (!::StartServiceW(service.get(), 0, nullptr)) {
      return base::Fail(base::Error::Wrap("service installed, but it did not start", LastError()));
    }
  }
  return base::Ok();
}

base::Status Uninstall(const std::wstring& name, std::chrono::milliseconds stop_wait,
                       std::chrono::milliseconds poll) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return Hinted(LastError());
  ScHandle service(
      ::OpenServiceW(manager.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  // A failed open is reported as the service not being installed.
  if (!service) return base::Failf("the {} service is not installed", base::Utf8FromWide(name));

  SERVICE_STATUS status{};
  // A service that is not running refuses the stop; there is nothing to wait
  // for then.
  if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    // With the default 20000 ms wait and 300 ms poll this sleeps at most about 67 times before
    // deletion goes ahead.
    const auto deadline = std::chrono::steady_clock::now() + stop_wait;
    while (status.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(poll);
      // When the status can no longer be read the wait ends and deletion is tried.
      if (!::QueryServiceStatus(service.get(), &status)) break;
    }
  }
  // DeleteService marks the service for deletion; the manager removes it once it has stopped and
  // its handles are closed.
  if (!::DeleteService(service.get())) return Hinted(LastError());
  return base::Ok();
}

}  // namespace scm

// Windows quoting rules differ from systemd's, so the command line comes from the shared Windows
// argument quoting.
std::string CommandLine(const std::string& exe, const std::vector<std::string>& args) {
  return base::WindowsCommandLine(exe, args);
}

// Same rule as on Linux, EACCES or EPERM only, but the hint asks for an administrator terminal
// instead of sudo.
base::Error AdminHint(base::Error err) {
  const int e = err.Errno();
  if (e != EACCES && e != EPERM) return err;
  std::string text = err.Message() + ": run this from a terminal opened as administrator";
  return base::Error(std::move(text), std::move(err));
}

base::Status Install(const std::string& exe, const std::vector<std::string>& args) {
  return scm::Install(scm::AgentRegistration(exe, args));
}

// Uses the 20 s stop wait and 300 ms poll defined above.
base::Status Uninstall() {
  return scm::Uninstall(base::WideFromUtf8(kServiceName), scm::kUninstallStopWait,
                        scm::kUninstallPoll);
}

}  // namespace service
