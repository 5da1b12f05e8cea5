#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

base::Status PrivateDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::Error::FromErrno("cannot create " + dir, errno));
  struct stat st;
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

base::Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children use is made before forking: between fork and
  // exec only async-signal-safe calls run.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe", errno));
  base::Fd read_end(report[0]);
  base::Fd write_end(report[1]);

  pid_t child = fork();
  if (child < 0) return base::Fail(base::Error::FromErrno("fork", errno));
  if (child == 0) {
    // The middle process: starts the program in a session of its own and
    // ends at once, so the program is reparented and never a zombie of ours.
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execvp(argv[0], argv.data());
      int err = errno;
      ssize_t n = write(report[1], &err, sizeof err);
      (void)n;
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  write_end.Reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Failf("fork/exec {}: the starting process failed", program);
  }
  // The pipe closes on a successful exec; an errno arrives when it failed.
  int err = 0;
  ssize_t n;
  while ((n = read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    return base::Fail(base::Error::FromErrno("fork/exec " + program, err));
  }
  return base::Ok();
}

base::Result<std::string> SelfExe() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::Error::FromErrno("cannot find the running executable", errno));
  if (static_cast<size_t>(n) >= buf.size()) return base::Failf("the executable's path is too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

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
