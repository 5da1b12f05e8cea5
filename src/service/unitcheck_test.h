// systemd's own reading of a unit file, for the tests of the units this
// program writes: `systemd-analyze verify` loads the unit without a running
// systemd and reports every key it does not know, every value it cannot
// parse and an ExecStart= that is not executable.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace service::unitcheck {

struct VerifyResult {
  int ExitCode = 0;
  std::string Output;
  // Whether systemd read the unit cleanly: verify exits 0 even for an
  // unknown key, which it only reports, so its output must not name the
  // unit either.
  bool Clean(const std::string& unit_name) const {
    return ExitCode == 0 && Output.find(unit_name) == std::string::npos;
  }
};

// Runs `systemd-analyze verify` on `path` (a path without single quotes);
// nothing when systemd-analyze is not installed.
inline std::optional<VerifyResult> SystemdVerify(const std::string& path) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) return std::nullopt;
  // Dependencies of the unit that this machine lacks (cups.service) are not
  // the unit's fault.
  const std::string cmd =
      "SYSTEMD_LOG_COLOR=0 systemd-analyze verify --man=no --recursive-errors=no '" + path +
      "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return VerifyResult{.ExitCode = -1, .Output = "popen failed"};
  VerifyResult r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.Output.append(buf, n);
  const int status = pclose(p);
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace service::unitcheck
