// The `tray` command: the options of a real tray, and its exit code.

#include <cstdlib>

#include "apiproxy/transport.h"
#include "appapi/client.h"
#include "base/log.h"
#include "base/process.h"
#include "buildinfo.h"
#include "logfile/writer.h"
#include "status/socket.h"
#include "tray/desktop.h"
#include "tray/tray.h"

namespace tray {
namespace {

// Timeout of the HTTP transport under the documents reads, which Monitor also caps per read with
// kDocumentsLimit.
constexpr std::chrono::seconds kDocumentsTimeout{30};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Test hooks, read from the environment so that a desktop test can run the
// real executable: a shorter pause between polls, a notifier clock that
// runs faster than the wall clock, and the program started as the settings
// window. Unset in normal use.
void ApplyTestHooks(Options& o, std::string& settings_exe) {
  if (std::string ms = Env("VELPADRO_TRAY_POLL_MS"); !ms.empty()) {
    // Clamped to at least 10 ms; text that is not a number gives 0, and so 10 ms.
    o.StatusEvery = std::chrono::milliseconds(std::max(10L, std::atol(ms.c_str())));
  }
  if (std::string speed = Env("VELPADRO_TRAY_CLOCK_SPEED"); !speed.empty()) {
    // Speeds below 1, including unparsable text, clamp to 1. At 60 the notifier's clock counts a
    // minute per real second.
    const double k = std::max(1.0, std::atof(speed.c_str()));
    const auto start = std::chrono::steady_clock::now();
    o.Now = [k, start] {
      auto real = std::chrono::steady_clock::now() - start;
      return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * k);
    };
  }
  if (std::string exe = Env("VELPADRO_TRAY_SETTINGS_EXE"); !exe.empty()) settings_exe = exe;
}

}  // namespace

int RunTray(const std::string& config_path) {
  auto writer = std::make_shared<logfile::Writer>(LogDir());
  base::Logger log(std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{
      std::make_shared<base::StdStreamSink>(base::StdStream::kOut), writer}));
  // Every return path below calls this so that the log file is closed.
  auto close_log = [&] { (void)writer->Close(); };

  // Without the executable path the settings window cannot be started, so the icon gives up with
  // exit code 1.
  if (auto self = base::ExecutablePath(); !self) {
    log.Error("The icon cannot start",
              {{"error", base::Error::Wrap("cannot find the running executable", self.error())}});
    close_log();
    return 1;
  }
  std::string settings_exe = RunningProgram();

  appapi::Client client{
      .BaseURL = apiproxy::kServiceBaseURL,
      .HTTP = apiproxy::Transport{.Timeout = kDocumentsTimeout}.Func(),
  };
  Options o;
  o.Lang = DesktopLang();
  o.ReadStatus = []() -> std::optional<status::Snapshot> {
    auto s = status::Read(status::kReadLimit);
    // A failed read becomes no snapshot, which the monitor treats as a service that does not
    // answer.
    if (!s) return std::nullopt;
    return std::move(*s);
  };
  o.Documents =
      [client](const base::ContextPtr& ctx) -> appapi::Result<std::vector<appapi::Document>> {
    auto list = client.Documents(ctx);
    // Only the documents list is passed on; an error keeps its code for the monitor's log.
    if (!list) return std::unexpected(list.error());
    return std::move(list->Documents);
  };
  o.HelpURL = buildinfo::kHelpURL;
  o.Log = log;
  // The hooks must run before OpenSettings captures settings_exe by value, or the override would
  // be ignored.
  ApplyTestHooks(o, settings_exe);
  o.OpenSettings = [settings_exe, config_path](const std::string& tab) {
    std::vector<std::string> args{"settings", "-config", config_path};
    if (!tab.empty()) {
      args.push_back("-tab");
      args.push_back(tab);
    }
    return base::StartDetached(settings_exe, args);
  };
  o.OpenURL = OpenURL;

  auto st = Run(base::Context::Background(), std::move(o));
  int code = 0;
  // Another instance already running is not a failure, so the exit code stays 0.
  if (!st && !st.error().Is(kErrAlreadyRunning)) {
    log.Error("The icon stopped", {{"error", st.error()}});
    code = 1;
  }
  close_log();
  return code;
}

}  // namespace tray
