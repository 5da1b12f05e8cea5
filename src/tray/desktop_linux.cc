/*
 * Finds the tray's Linux paths from XDG variables with home-folder fallbacks, checks or makes
 * private folders, takes the single-instance lock with flock, and reads the desktop language from
 * locale variables. LockPath relies on PrivateDir for both of its fallback folders. Environment
 * variables are read again on every call.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "tray/desktop.h"

namespace tray {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Home() {
  std::string h = Env("HOME");
  // An unset or empty HOME gives "/", so the fallback paths become "/.config" and the like.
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

base::Status PrivateDir(const std::string& dir) {
  // EEXIST lets an existing entry through to the checks below, whatever kind of entry it is.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::Error::FromErrno("cannot create " + dir, errno));
  struct stat st;
  // lstat, not stat: a symbolic link is judged as itself and fails the folder test even when it
  // points at a folder of ours.
  if (lstat(dir.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno("cannot check " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a folder", dir);
  if (st.st_uid != geteuid()) return base::Failf("{} belongs to another user", dir);
  if ((st.st_mode & 077) != 0) return base::Failf("{} is open to other users", dir);
  return base::Ok();
}

base::Result<std::string> LockPath(const std::string& tmp_root) {
  constexpr char kName[] = "velpadro-tray.lock";
  std::string run = Env("XDG_RUNTIME_DIR");
  if (!run.empty()) return base::JoinPath(run, kName);
  std::string tmp = base::JoinPath(tmp_root, fmt::format("velpadro-{}", geteuid()));
  auto in_tmp = PrivateDir(tmp);
  if (in_tmp) return base::JoinPath(tmp, kName);
  std::string cache = Env("XDG_CACHE_HOME");
  if (cache.empty()) cache = base::JoinPath(Home(), ".cache");
  std::string home = base::JoinPath(cache, "velpadro");
  // The cache folder is made with mode 0700 when missing, but only the velpadro folder inside it
  // must pass PrivateDir.
  auto in_home = base::MakeDirs(cache, 0700);
  if (in_home) in_home = PrivateDir(home);
  if (in_home) return base::JoinPath(home, kName);
  return base::Failf("no private folder for the tray's lock: {}; {}", in_tmp.error().Message(),
                     in_home.error().Message());
}

std::string ImageRoot() {
  std::string run = Env("XDG_RUNTIME_DIR");
  if (!run.empty()) return run;
  std::string tmp = Env("TMPDIR");
  return tmp.empty() ? std::string("/tmp") : tmp;
}

base::Result<base::Fd> TakeLock(const std::string& path) {
  // O_NOFOLLOW refuses a link standing in place of the lock file itself.
  base::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok())
    return base::Fail(base::Error::FromErrno("cannot open the tray's lock " + path, errno));
  // The flock lock belongs to this open file, so a second open of the same path finds it taken,
  // even in this process.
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

base::Status OpenURL(const std::string& url) { return base::StartDetached("xdg-open", {url}); }

}  // namespace tray

namespace tray {

std::string DesktopLang() {
  std::string v = Env("LANGUAGE");
  // Only the first ":"-separated entry of LANGUAGE counts. With no ":", find gives npos and the
  // whole value is kept.
  v = v.substr(0, v.find(':'));
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!v.empty()) break;
    v = Env(name);
  }
  return LangOf(v);
}

}  // namespace tray
