#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "tray/desktop.h"

namespace tray {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Home() {
  std::string h = Env("HOME");
  return h.empty() ? std::string("/") : h;
}

}  // namespace

std::string ChoicePath() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty()) base = base::JoinPath(Home(), ".config");
  return base::JoinPath(base, "velpadro/tray.json");
}

std::string LogDir() {
  std::string base = Env("XDG_STATE_HOME");
  if (base.empty()) base = base::JoinPath(Home(), ".local/state");
  return base::JoinPath(base, "velpadro/logs");
}

std::string LockPath() {
  std::string run = Env("XDG_RUNTIME_DIR");
  if (run.empty()) return fmt::format("/tmp/velpadro-tray-{}.lock", getuid());
  return base::JoinPath(run, "velpadro-tray.lock");
}

std::string ImageRoot() {
  std::string run = Env("XDG_RUNTIME_DIR");
  if (!run.empty()) return run;
  std::string tmp = Env("TMPDIR");
  return tmp.empty() ? std::string("/tmp") : tmp;
}

base::Result<base::Fd> TakeLock(const std::string& path) {
  base::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok())
    return base::Fail(base::Error::FromErrno("cannot open the tray's lock " + path, errno));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return base::Fail(base::Error(kErrAlreadyRunning.Name).Tagged(kErrAlreadyRunning));
    }
    return base::Fail(base::Error::FromErrno("cannot lock " + path, err));
  }
  return fd;
}

std::string RunningProgram() { return "/proc/self/exe"; }

}  // namespace tray

namespace tray {

std::string DesktopLang() {
  std::string v = Env("LANGUAGE");
  v = v.substr(0, v.find(':'));
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!v.empty()) break;
    v = Env(name);
  }
  if (v.size() >= 2 && (v[0] == 'f' || v[0] == 'F') && (v[1] == 'r' || v[1] == 'R')) return "fr";
  return "en";
}

}  // namespace tray
