#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "settingsui/run.h"

extern char** environ;

namespace settingsui {

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  // After a package update the link names the replaced file; the new one
  // sits at the same path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

namespace {

// `program` is a path, or with `search` a name looked up on PATH.
base::Status Spawn(const std::string& program, const std::vector<std::string>& args, bool search) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Its own session: a terminal's ctrl-c or this process's end leaves it be.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int err = search ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                   : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return base::Fail(base::Error::FromErrno("fork/exec " + program, err));
  // Reap it whenever it ends, so that it never lingers as a zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return base::Ok();
}

}  // namespace

base::Status SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  return Spawn(program, args, false);
}

base::Status OpenURL(const std::string& address) {
  // Only web addresses: a page must not make this process open files or
  // other programs' schemes.
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    return base::Fail(base::Error("not a web address"));
  return Spawn("xdg-open", {address}, true);
}

}  // namespace settingsui
