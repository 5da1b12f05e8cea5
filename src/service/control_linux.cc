/*
 * Installs and removes the agent as a systemd unit on Linux by writing a unit file and driving
 * systemctl as a child process. UnitText builds the unit. It uses CommandLine and QuoteWord to
 * escape the executable and arguments so systemd neither splits nor expands them. Install writes
 * the unit atomically, reloads the manager, then enables and starts the service as needed;
 * Uninstall disables it, deletes the file and reloads. Every systemctl call goes through
 * Systemctl, which tags refusals with EACCES so that Denied and AdminHint can add a hint to run as
 * root.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "service/control.h"

namespace service {
namespace {

// Bound on each systemctl run, passed as the run timeout, so a hung call fails instead of blocking
// install or uninstall.
constexpr std::chrono::seconds kSystemctlTimeout{60};

// An unset and an empty variable are treated alike: with the variable set to "" the fallback is
// still returned.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

// systemctl's words for a caller without the right to manage services.
bool DeniedText(std::string_view out) {
  for (std::string_view phrase : {"Access denied", "Interactive authentication required",
                                  "Permission denied", "Operation not permitted"}) {
    if (out.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// Folds a failure into one message of the form "systemctl <args>: <run error>: <trimmed output>",
// keeping the run error as its cause; the shown name is "systemctl" even when the environment
// points at another program.
base::Status Systemctl(std::vector<std::string> args) {
  const std::string program = EnvOr("VELPADRO_SYSTEMCTL", "systemctl");
  std::string shown = "systemctl";
  for (const auto& a : args) shown += " " + a;

  base::RunOptions opts;
  opts.Timeout = kSystemctlTimeout;
  base::CommandResult result;
  auto run = base::RunCommand(base::Context::Background(), program, args, opts, &result);
  if (run) return base::Ok();
  std::string output(base::TrimSpace(result.Output));
  std::string text = shown + ": " + run.error().Message();
  if (!output.empty()) text += ": " + output;
  base::Error err(text, run.error());
  // Refusals are recognised from systemctl's text, so the error is given EACCES here for Denied
  // and AdminHint to see it like a file permission error.
  if (DeniedText(output)) err.WithErrno(EACCES);
  return base::Fail(std::move(err));
}

// A word needs quotes when it is empty (bare, it would leave nothing on the line) or holds
// whitespace, a control byte, DEL, a quote, a backslash or a semicolon.
bool NeedsQuotes(std::string_view word) {
  if (word.empty()) return true;
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == ';') return true;
  }
  return false;
}

// Escaping applies whether or not the word is quoted: % and $ are doubled, backslash, double
// quote, newline, tab and CR get C escapes, and other control bytes and DEL become \xNN; for
// example /a"b\c becomes "/a\"b\\c" and /srv/100%/$HOME stays bare as /srv/100%%/$$HOME.
std::string QuoteWord(std::string_view word) {
  bool quoted = NeedsQuotes(word);
  std::string out;
  if (quoted) out += '"';
  for (unsigned char c : word) {
    switch (c) {
      case '%':
        out += "%%";
        break;  // specifiers are expanded even inside quotes
      case '$':
        out += "$$";
        break;  // so are environment variables
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Bytes above 0x7f fall through unchanged, so UTF-8 paths are written as they are.
        if (c < ' ' || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (quoted) out += '"';
  return out;
}

std::string UnitDir() { return EnvOr("VELPADRO_SYSTEMD_DIR", "/etc/systemd/system"); }

// Permission failures are told only by errno, whether it came from the file system or from
// Systemctl's text check.
bool Denied(const base::Error& err) {
  int e = err.Errno();
  return e == EACCES || e == EPERM;
}

// is-active --quiet answers only through its exit status, so any failure of the call, not only an
// inactive service, reads as not running.
bool IsActive() {
  return Systemctl({"is-active", "--quiet", std::string(kServiceName)}).has_value();
}

}  // namespace

std::string UnitPath() { return base::JoinPath(UnitDir(), std::string(kServiceName) + ".service"); }

std::string CommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = QuoteWord(exe);
  for (const auto& a : args) line += " " + QuoteWord(a);
  return line;
}

std::string UnitText(const std::string& exe, const std::vector<std::string>& args) {
  std::string desc;
  // The description goes into a unit key where % would start a specifier, so each % is doubled;
  // nothing else in it is escaped.
  for (char c : kDescription) desc += (c == '%') ? std::string("%%") : std::string(1, c);
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target cups.service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=20\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDisplayName, desc, CommandLine(exe, args));
}

// Only EACCES and EPERM get the hint; the hinted error keeps the original as its cause, which is
// why Errno still reports the code afterwards.
base::Error AdminHint(base::Error err) {
  if (!Denied(err)) return err;
  std::string text = err.Message() + ": run this as root (sudo)";
  return base::Error(std::move(text), std::move(err));
}

base::Status Install(const std::string& exe, const std::vector<std::string>& args) {
  const std::string path = UnitPath();
  struct stat st {};
  // Whether the unit existed before decides between a first install (enable --now) and a rewrite
  // that leaves a running service alone.
  const bool existed = stat(path.c_str(), &st) == 0;

  if (auto w = base::WriteFileAtomic(path, UnitText(exe, args), 0644); !w) {
    return base::Fail(AdminHint(base::Error::Wrap("cannot write the service unit", w.error())));
  }
  // The reload must follow the write so systemd reads the new unit before enable or start act on
  // it.
  if (auto r = Systemctl({"daemon-reload"}); !r) return base::Fail(AdminHint(r.error()));
  const std::string name(kServiceName);
  if (!existed) {
    if (auto r = Systemctl({"enable", "--now", name}); !r) {
      return base::Fail(
          AdminHint(base::Error::Wrap("service installed, but it did not start", r.error())));
    }
    return base::Ok();
  }
  // Enabling again on a rewrite sets a service that was disabled in the meantime to start at boot
  // once more.
  if (auto r = Systemctl({"enable", name}); !r) return base::Fail(AdminHint(r.error()));
  // A running service keeps running; the new unit applies at its next start.
  if (!IsActive()) {
    if (auto r = Systemctl({"start", name}); !r) {
      return base::Fail(
          AdminHint(base::Error::Wrap("service installed, but it did not start", r.error())));
    }
  }
  return base::Ok();
}

base::Status Uninstall() {
  const std::string path = UnitPath();
  struct stat st {};
  // A missing unit file means not installed, and no systemctl call is made.
  if (stat(path.c_str(), &st) != 0) return base::Failf("the Velpadro service is not installed");

  // A service that is not loaded or already stopped still gets its unit
  // removed; only a refusal stops here.
  if (auto r = Systemctl({"disable", "--now", std::string(kServiceName)}); !r) {
    if (Denied(r.error())) return base::Fail(AdminHint(r.error()));
  }
  // A non-root caller failing here with EACCES or EPERM gets the same root hint as a systemctl
  // refusal.
  if (unlink(path.c_str()) != 0) {
    return base::Fail(AdminHint(base::Error::FromErrno("cannot remove " + path, errno)));
  }
  // Reloading after the file is gone makes systemd drop the unit.
  if (auto r = Systemctl({"daemon-reload"}); !r) return base::Fail(AdminHint(r.error()));
  return base::Ok();
}

}  // namespace service
