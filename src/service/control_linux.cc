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

constexpr std::chrono::seconds kSystemctlTimeout{60};

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

// systemctl's words for a caller without the right to manage services.
bool deniedText(std::string_view out) {
  for (std::string_view phrase : {"Access denied", "Interactive authentication required",
                                  "Permission denied", "Operation not permitted"}) {
    if (out.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

base::Status systemctl(std::vector<std::string> args) {
  const std::string program = envOr("VELPADRO_SYSTEMCTL", "systemctl");
  std::string shown = "systemctl";
  for (const auto& a : args) shown += " " + a;

  base::RunOptions opts;
  opts.timeout = kSystemctlTimeout;
  base::CommandResult result;
  auto run = base::RunCommand(base::Context::Background(), program, args, opts, &result);
  if (run) return base::Ok();
  std::string output(base::TrimSpace(result.output));
  std::string text = shown + ": " + run.error().message();
  if (!output.empty()) text += ": " + output;
  base::Error err(text, run.error());
  if (deniedText(output)) err.WithErrno(EACCES);
  return base::Fail(std::move(err));
}

bool needsQuotes(std::string_view word) {
  if (word.empty()) return true;
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == ';') return true;
  }
  return false;
}

std::string quoteWord(std::string_view word) {
  bool quoted = needsQuotes(word);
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

std::string unitDir() { return envOr("VELPADRO_SYSTEMD_DIR", "/etc/systemd/system"); }

bool denied(const base::Error& err) {
  int e = err.Errno();
  return e == EACCES || e == EPERM;
}

bool isActive() {
  return systemctl({"is-active", "--quiet", std::string(kServiceName)}).has_value();
}

}  // namespace

std::string UnitPath() {
  return base::JoinPath(unitDir(), fmt::format("{}.service", kServiceName));
}

std::string CommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = quoteWord(exe);
  for (const auto& a : args) line += " " + quoteWord(a);
  return line;
}

std::string UnitText(const std::string& exe, const std::vector<std::string>& args) {
  std::string desc;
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

base::Error AdminHint(base::Error err) {
  if (!denied(err)) return err;
  std::string text = err.message() + ": run this as root (sudo)";
  return base::Error(std::move(text), std::move(err));
}

base::Status Install(const std::string& exe, const std::vector<std::string>& args) {
  const std::string path = UnitPath();
  struct stat st {};
  const bool existed = stat(path.c_str(), &st) == 0;

  if (auto w = base::WriteFileAtomic(path, UnitText(exe, args), 0644); !w) {
    return base::Fail(AdminHint(base::Error::Wrap("cannot write the service unit", w.error())));
  }
  if (auto r = systemctl({"daemon-reload"}); !r) return base::Fail(AdminHint(r.error()));
  const std::string name(kServiceName);
  if (!existed) {
    if (auto r = systemctl({"enable", "--now", name}); !r) {
      return base::Fail(
          AdminHint(base::Error::Wrap("service installed, but it did not start", r.error())));
    }
    return base::Ok();
  }
  if (auto r = systemctl({"enable", name}); !r) return base::Fail(AdminHint(r.error()));
  // A running service keeps running; the new unit applies at its next start.
  if (!isActive()) {
    if (auto r = systemctl({"start", name}); !r) {
      return base::Fail(
          AdminHint(base::Error::Wrap("service installed, but it did not start", r.error())));
    }
  }
  return base::Ok();
}

base::Status Uninstall() {
  const std::string path = UnitPath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return base::Failf("the Velpadro service is not installed");

  // A service that is not loaded or already stopped still gets its unit
  // removed; only a refusal stops here.
  if (auto r = systemctl({"disable", "--now", std::string(kServiceName)}); !r) {
    if (denied(r.error())) return base::Fail(AdminHint(r.error()));
  }
  if (unlink(path.c_str()) != 0) {
    return base::Fail(AdminHint(base::Error::FromErrno("cannot remove " + path, errno)));
  }
  if (auto r = systemctl({"daemon-reload"}); !r) return base::Fail(AdminHint(r.error()));
  return base::Ok();
}

}  // namespace service
