#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (vars.emplace(name, std::string(entry.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : extra) {
    if (vars.insert_or_assign(name, value).second) order.push_back(name);
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const std::string& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

std::string SignalText(int sig) {
  std::string s = ::strsignal(sig) ? ::strsignal(sig) : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Appends what is readable now; returns false at end of file or on error.
bool ReadSome(int fd, std::string& out, size_t max) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = out.size() < max ? max - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Result<CommandResult> RunCommand(const ContextPtr& ctx, const std::string& program,
                                 const std::vector<std::string>& args, const RunOptions& opts,
                                 CommandResult* result) {
  CommandResult local;
  CommandResult& res = result ? *result : local;
  res = CommandResult{};

  if (auto err = ctx->Err()) return Fail(*err);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(Error::FromErrno("cannot create a pipe", errno));
  Fd rd(pipefd[0]), wr(pipefd[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(Error::FromErrno("cannot create an eventfd", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 2);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.Dir.c_str());

  // Own process group, so that the whole group can be killed at once and a
  // terminal's ctrl-c does not reach it; default signal handling and an
  // empty mask whatever this process has set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = BuildEnv(opts.Env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store;
  arg_store.push_back(program);
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(Error(fmt::format("fork/exec {}: {}", program, ErrorText(rc)), Error::FromErrno(rc))
                    .Tagged(kCommandNotStarted));
  }
  wr.Reset();
  ::fcntl(rd.get(), F_SETFL, O_NONBLOCK);

  // Wake the loop when the context ends.
  int wake_fd = wake.get();
  OnDoneGuard guard(ctx, [wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });

  Fd pidfd(OpenPidfd(pid));
  std::optional<Clock::time_point> limit;
  if (opts.Timeout > std::chrono::nanoseconds::zero()) limit = Clock::now() + opts.Timeout;

  bool killed = false, timed_out = false, exited = false, eof = false;
  int status = 0;
  // Once the child has exited, what it left running may still hold the pipe:
  // read on for a short while only.
  std::optional<Clock::time_point> drain_until;
  auto reap = [&](int flags) {
    pid_t r;
    do r = ::waitpid(pid, &status, flags);
    while (r < 0 && errno == EINTR);
    if (r == pid) exited = true;
  };
  auto kill_group = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };

  while (!exited || (!eof && drain_until && Clock::now() < *drain_until)) {
    if (exited && ctx->Done()) break;
    if (!exited && !killed) {
      if (ctx->Done()) {
        kill_group();
      } else if (limit && Clock::now() >= *limit) {
        timed_out = true;
        kill_group();
      }
    }
    if (killed && !exited) {
      reap(0);
      if (!eof) ReadSome(rd.get(), res.Output, opts.MaxOutput);
      break;
    }
    int wait_ms = 100;  // without a pidfd the child is polled for
    if (!exited && limit) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now()).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, pidfd.get() >= 0 ? 60000 : 100));
    } else if (!exited && pidfd.get() >= 0) {
      wait_ms = 60000;
    } else if (exited && drain_until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - Clock::now())
                      .count() +
                  1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    pollfd fds[3] = {{rd.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    nfds_t n = pidfd.get() >= 0 && !exited ? 3 : 2;
    if (eof) fds[0].fd = -1;
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (!eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!ReadSome(rd.get(), res.Output, opts.MaxOutput)) eof = true;
    }
    if (!exited) {
      reap(WNOHANG);
      if (exited && !eof) drain_until = Clock::now() + std::chrono::seconds(1);
    }
    if (exited && eof) break;
  }
  if (!exited) reap(0);
  // What a program writes is text in any encoding (a translated message, a
  // file name): it leaves here as valid UTF-8.
  RepairUTF8(res.Output);

  if (WIFEXITED(status)) {
    res.ExitCode = WEXITSTATUS(status);
    if (res.ExitCode == 0) return res;
    return Fail(Errorf("exit status {}", res.ExitCode));
  }
  res.ExitCode = -1;
  res.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  Error err(fmt::format("signal: {}", SignalText(res.Signal)));
  if (timed_out) err.Tagged(kCommandTimedOut);
  return Fail(std::move(err));
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children use is made before forking: between fork and
  // exec only async-signal-safe calls run.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  Fd read_end(report[0]);
  Fd write_end(report[1]);

  pid_t child = ::fork();
  if (child < 0) return Fail(Error::FromErrno("fork", errno));
  if (child == 0) {
    // The middle process: starts the program in a session of its own and
    // ends at once, so the program is reparented and never a zombie of ours.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0 && null != 0) {
        ::dup2(null, 0);
        ::close(null);
      }
      // Signals this process blocks or ignores are not the program's business.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      }
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvp(argv[0], argv.data());
      int err = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  write_end.Reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failf("fork/exec {}: the starting process failed", program);
  }
  // The pipe closes on a successful exec; an errno arrives when it failed.
  int err = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err))
    return Fail(Error::FromErrno("fork/exec " + program, err));
  return Ok();
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::FromErrno(errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Error::FromErrno(ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  // After a package update the link names the replaced file; the new one
  // sits at the same path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

int ProcessID() { return static_cast<int>(::getpid()); }

}  // namespace base
