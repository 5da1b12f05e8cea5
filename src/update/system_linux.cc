/*
 * These are the Linux operations for the update. A systemd unit runs the guard at every system
 * start, systemctl stops and starts the service, and dpkg installs the package. After the update,
 * systemd-run starts the tray again for each graphical user found through loginctl. Starter runs
 * first: it checks the update folder, copies the running program into it, writes and enables the
 * guard's unit, and starts it. LinuxSystem is what the guard then calls, and its Finished removes
 * that unit again. Every outside program goes through Run, whose error joins the failure with the
 * program's trimmed output.
 */
#include "update/system_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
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
  // An empty variable counts as unset, so the default stays.
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

// The unit lives in t.UnitDir, which the environment can move elsewhere.
std::string GuardUnitPath(const Tools& t) { return base::JoinPath(t.UnitDir, kGuardUnit); }

// The graphical sessions' users: "loginctl list-sessions" gives the IDs,
// "show-session" each one's user, type and whether it is active.
std::vector<std::string> GraphicalUsers(const Tools& t) {
  auto ctx = base::Context::Background();
  std::string listing;
  // If the session listing fails, the list is empty, so Finished starts no tray and still removes
  // the guard's unit.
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
    // The first word of each line is the session ID. Blank lines are skipped.
    if (!(words >> id)) continue;
    std::string props;
    if (!Run(ctx, "loginctl", t.Loginctl,
             {"show-session", id, "--property=Name", "--property=Type", "--property=Active"}, {},
             &props)) {
      // A session whose properties cannot be read is skipped, and the rest are still checked.
      continue;
    }
    std::string name, type, active;
    std::istringstream kv(props);
    std::string p;
    while (std::getline(kv, p)) {
      auto eq = p.find('=');
      if (eq == std::string::npos) continue;
      // Each output line reads like "Type=wayland". Everything after the first '=' is the value,
      // trimmed.
      std::string key = p.substr(0, eq), value(base::TrimSpace(p.substr(eq + 1)));
      if (key == "Name") name = value;
      if (key == "Type") type = value;
      if (key == "Active") active = value;
    }
    // Only active x11 or wayland sessions with a user name count. The set keeps a user with
    // several sessions once, in the order first seen.
    if (active == "yes" && (type == "x11" || type == "wayland") && !name.empty() &&
        seen.insert(name).second) {
      users.push_back(name);
    }
  }
  return users;
}

// One place on a path: owned by root or this process's user, and not
// writable by others unless it is a folder with the sticky bit.
base::Status CheckPlace(const std::string& path, const struct stat& st) {
  // Ownership is checked for every entry, links included. Only root (uid 0) or the effective user
  // may own it.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Failf("{} belongs to another user", path);
  }
  if (S_ISLNK(st.st_mode)) return base::Ok();  // a link's own mode means nothing
  const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  // 022 is the group-write and other-write bits. A mode of 0770 fails through its group bit. 0755
  // passes, and so does a folder with mode 01777, because of its sticky bit.
  if ((st.st_mode & 022) != 0 && !sticky_dir) {
    return base::Failf("other users can write to {}", path);
  }
  return base::Ok();
}

base::Status CheckChain(const std::string& path, int links_left) {
  // The path is made absolute and "." and ".." are removed as text first, so a relative path is
  // checked along the full chain from the working folder.
  std::filesystem::path whole = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path at = whole.root_path();
  // The root itself is the first step, so "/" is checked as well.
  std::vector<std::filesystem::path> steps{at};
  for (const auto& part : whole.relative_path()) {
    // A trailing slash yields an empty last part. That part is skipped so the same place is not
    // pushed twice.
    if (part.empty()) continue;
    at /= part;
    steps.push_back(at);
  }
  for (const auto& step : steps) {
    const std::string place = step.string();
    struct stat st {};
    // lstat reports a link as itself rather than its target. A place that does not exist fails the
    // check.
    if (::lstat(place.c_str(), &st) != 0) {
      return base::Fail(base::Error::FromErrno("stat " + place, errno));
    }
    if (auto ok = CheckPlace(place, st); !ok) return ok;
    if (S_ISLNK(st.st_mode)) {
      // Whoever can change the folders the link leads to can change what
      // lies at this path too.
      if (links_left == 0) return base::Failf("too many links on the way to {}", path);
      std::error_code ec;
      // canonical resolves every link up to this step. The recursion checks the resolved chain
      // with one fewer link allowed. The outer loop then goes on to the later steps, which are
      // stat'ed through the link.
      auto target = std::filesystem::canonical(place, ec);
      if (ec) return base::Failf("cannot follow the link {}: {}", place, ec.message());
      if (auto ok = CheckChain(target.string(), links_left - 1); !ok) return ok;
    }
  }
  return base::Ok();
}

}  // namespace

std::string_view PlatformName() { return "linux"; }

std::string AgentProgram() { return std::string(kAgentProgram); }

std::unique_ptr<System> NewSystem() { return std::make_unique<LinuxSystem>(Tools::FromEnv()); }

// The package file name is the shared prefix, then the version, then ".deb".
std::string InstallerName(std::string_view version) {
  return std::string(kInstallerPrefix) + std::string(version) + ".deb";
}

std::string DesktopProgramOf(const std::string& agent, std::string_view name) {
  // For an agent at /usr/bin/<agent>, two DirName steps leave /usr, so the program is looked for
  // under /usr/lib.
  const std::string prefix = base::DirName(base::DirName(agent));
  return base::JoinPath(base::JoinPath(prefix, "lib/velpadro"), std::string(name));
}

std::vector<std::string> ReplaceablePrograms(const std::string& agent) {
  // These are the agent and both desktop programs, the settings window's and the tray's, under the
  // same prefix.
  return {agent, DesktopProgramOf(agent), DesktopProgramOf(agent, kTrayProgramName)};
}

// Up to 8 links may be resolved, each following the last, before the check gives up.
base::Status CheckOnlyOwnersCanChange(const std::string& path) { return CheckChain(path, 8); }

Tools Tools::FromEnv() {
  // Only these three have overrides. The other tools keep their defaults and are found on PATH.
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
  // The output is handed back even on failure, so RunInstaller can log what dpkg printed when it
  // failed.
  if (output != nullptr) *output = result.Output;
  if (ran) return base::Ok();
  // For example: "systemctl: <cause> <trimmed output>", with the output left out when it is empty.
  std::string text = fmt::format("{}: {}", name, ran.error().Message());
  std::string_view out = base::TrimSpace(result.Output);
  if (!out.empty()) text += fmt::format(" {}", out);
  return base::Fail(base::Error(std::move(text), ran.error()));
}

std::string GuardUnitText(const std::string& updater, const std::string& settings_path) {
  // TimeoutStartSec=0 turns off the start timeout, so systemd does not kill a long install.
  // WantedBy is what "enable" hooks into the system start.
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
    // The order is: find the running program, open the folder, check the path, copy the program,
    // write the unit, then run systemctl. Any failure stops the later steps.
    auto exe = self_exe();
    if (!exe) return base::Fail(exe.error());
    auto folder = Folder::Open(dir);
    if (!folder) return base::Fail(folder.error());
    // Only a place nobody else can change stays what was checked until the
    // next system start.
    if (auto st = CheckOnlyOwnersCanChange(dir); !st) {
      return base::Fail(
          base::Error(fmt::format("the updater would run from a place others can change: {}",
                                  st.error().Message()),
                      st.error()));
    }
    if (auto st = folder->CopyIn(*exe, kUpdaterFile); !st) return st;
    const std::string updater = folder->PathOf(kUpdaterFile);
    // The unit is written atomically with mode 0644, so systemd never reads a half-written unit
    // file.
    if (auto st = base::WriteFileAtomic(GuardUnitPath(tools), GuardUnitText(updater, settings_path),
                                        0644);
        !st) {
      return st;
    }
    auto ctx = base::Context::Background();
    const std::string unit(kGuardUnit);
    // daemon-reload comes first so systemd knows the new unit before enabling it. "--no-block"
    // returns at once instead of waiting for the oneshot guard to finish.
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
  // DEBIAN_FRONTEND=noninteractive keeps package scripts from waiting for answers, since no one is
  // there to give them.
  auto st = Run(ctx, "dpkg", tools_.Dpkg, {"-i", dir.HandlePath(installer)},
                {{"DEBIAN_FRONTEND", "noninteractive"}}, &output);
  (void)dir.AppendText(kInstallLog, output, 0600);
  // The result is dpkg's alone. A failure to append the log does not change it.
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
    // Only the agent's own program starts a tray. GraphicalUsers is asked again for each matching
    // program.
    if (base::BaseName(program) != "velpadro-agent") continue;
    for (const auto& user : GraphicalUsers(tools_)) {
      (void)Run(
          ctx, "systemd-run", tools_.SystemdRun,
          {"--user", "--machine=" + user + "@.host", "--collect", "--quiet", program, "tray"});
    }
  }
  // The unit is disabled while its file still exists, then the file is removed, and a final reload
  // makes systemd forget the unit. All failures here are ignored.
  const std::string unit(kGuardUnit);
  (void)Run(ctx, "systemctl", tools_.Systemctl, {"disable", unit});
  ::unlink(GuardUnitPath(tools_).c_str());
  (void)Run(ctx, "systemctl", tools_.Systemctl, {"daemon-reload"});
}

}  // namespace update
