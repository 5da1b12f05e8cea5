#include "update/system_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "service/control.h"
#include "update/files.h"

namespace update {
namespace {

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

std::string GuardUnitPath(const Tools& t) { return base::JoinPath(t.UnitDir, kGuardUnit); }

// The graphical sessions' users: "loginctl list-sessions" gives the IDs,
// "show-session" each one's user, type and whether it is active.
std::vector<std::string> GraphicalUsers(const Tools& t) {
  auto ctx = base::Context::Background();
  std::string listing;
  if (!Run(ctx, "loginctl", t.Loginctl, {"list-sessions", "--no-legend", "--no-pager"}, {},
           &listing)) {
    return {};
  }
  std::vector<std::string> users;
  std::set<std::string> seen;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string id;
    if (!(words >> id)) continue;
    std::string props;
    if (!Run(ctx, "loginctl", t.Loginctl,
             {"show-session", id, "--property=Name", "--property=Type", "--property=Active"}, {},
             &props)) {
      continue;
    }
    std::string name, type, active;
    std::istringstream kv(props);
    std::string p;
    while (std::getline(kv, p)) {
      auto eq = p.find('=');
      if (eq == std::string::npos) continue;
      std::string key = p.substr(0, eq), value(base::TrimSpace(p.substr(eq + 1)));
      if (key == "Name") name = value;
      if (key == "Type") type = value;
      if (key == "Active") active = value;
    }
    if (active == "yes" && (type == "x11" || type == "wayland") && !name.empty() &&
        seen.insert(name).second) {
      users.push_back(name);
    }
  }
  return users;
}

}  // namespace

std::string_view PlatformName() { return "linux"; }

std::string AgentProgram() { return std::string(kAgentProgram); }

std::unique_ptr<System> NewSystem() { return std::make_unique<LinuxSystem>(Tools::FromEnv()); }

std::string InstallerName(std::string_view version) {
  return std::string(kInstallerPrefix) + std::string(version) + ".deb";
}

std::string DesktopProgramOf(const std::string& agent, std::string_view name) {
  const std::string prefix = base::DirName(base::DirName(agent));
  return base::JoinPath(base::JoinPath(prefix, "lib/velpadro"), std::string(name));
}

std::vector<std::string> ReplaceablePrograms(const std::string& agent) {
  return {agent, DesktopProgramOf(agent), DesktopProgramOf(agent, kTrayProgramName)};
}

Tools Tools::FromEnv() {
  Tools t;
  t.Systemctl = EnvOr("VELPADRO_SYSTEMCTL", t.Systemctl);
  t.Dpkg = EnvOr("VELPADRO_DPKG", t.Dpkg);
  t.UnitDir = EnvOr("VELPADRO_SYSTEMD_DIR", t.UnitDir);
  return t;
}

base::Status Run(const base::ContextPtr& ctx, std::string_view name, const std::string& program,
                 const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env, std::string* output) {
  base::RunOptions opts;
  opts.Env = env;
  base::CommandResult result;
  auto ran = base::RunCommand(ctx, program, args, opts, &result);
  if (output != nullptr) *output = result.Output;
  if (ran) return base::Ok();
  std::string text = fmt::format("{}: {}", name, ran.error().Message());
  std::string_view out = base::TrimSpace(result.Output);
  if (!out.empty()) text += fmt::format(" {}", out);
  return base::Fail(base::Error(std::move(text), ran.error()));
}

std::string GuardUnitText(const std::string& updater, const std::string& settings_path) {
  return fmt::format(
      "[Unit]\n"
      "Description=Velpadro update guard\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "TimeoutStartSec=0\n"
      "ExecStart={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      service::CommandLine(updater, {"guard", "-config", settings_path}));
}

StartFunc Starter(std::string settings_path, Tools tools,
                  std::function<base::Result<std::string>()> self_exe) {
  return [settings_path = std::move(settings_path), tools = std::move(tools),
          self_exe = std::move(self_exe)](const std::string& dir) -> base::Status {
    auto exe = self_exe();
    if (!exe) return base::Fail(exe.error());
    auto folder = Folder::Open(dir);
    if (!folder) return base::Fail(folder.error());
    if (auto st = folder->CopyIn(*exe, kUpdaterFile); !st) return st;
    const std::string updater = folder->PathOf(kUpdaterFile);
    if (auto st = base::WriteFileAtomic(GuardUnitPath(tools), GuardUnitText(updater, settings_path),
                                        0644);
        !st) {
      return st;
    }
    auto ctx = base::Context::Background();
    const std::string unit(kGuardUnit);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"daemon-reload"}, {"enable", unit}, {"start", "--no-block", unit}}) {
      if (auto st = Run(ctx, "systemctl", tools.Systemctl, args); !st) return st;
    }
    return base::Ok();
  };
}

base::Status LinuxSystem::RunInstaller(const base::ContextPtr& ctx, const Folder& dir,
                                       const std::string& installer) {
  std::string output;
  auto st = Run(ctx, "dpkg", tools_.Dpkg, {"-i", dir.HandlePath(installer)},
                {{"DEBIAN_FRONTEND", "noninteractive"}}, &output);
  (void)dir.AppendText(kInstallLog, output, 0600);
  return st;
}

base::Status LinuxSystem::StopService() {
  return Run(base::Context::Background(), "systemctl", tools_.Systemctl,
             {"stop", std::string(kAgentUnit)});
}

base::Status LinuxSystem::StartService() {
  return Run(base::Context::Background(), "systemctl", tools_.Systemctl,
             {"start", std::string(kAgentUnit)});
}

void LinuxSystem::Finished(const std::vector<std::string>& programs) {
  auto ctx = base::Context::Background();
  for (const auto& program : programs) {
    if (base::BaseName(program) != "velpadro-agent") continue;
    for (const auto& user : GraphicalUsers(tools_)) {
      (void)Run(
          ctx, "systemd-run", tools_.SystemdRun,
          {"--user", "--machine=" + user + "@.host", "--collect", "--quiet", program, "tray"});
    }
  }
  const std::string unit(kGuardUnit);
  (void)Run(ctx, "systemctl", tools_.Systemctl, {"disable", unit});
  ::unlink(GuardUnitPath(tools_).c_str());
  (void)Run(ctx, "systemctl", tools_.Systemctl, {"daemon-reload"});
}

}  // namespace update
