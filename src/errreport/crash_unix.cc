#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "errreport/crash.h"
#include "errreport/crash_internal.h"

namespace errreport {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Everything the signal handler reads is prepared before it can run.
char g_note_path[4096];
char g_tmp_path[4096];
struct sigaction g_old_actions[kSignalCount];
stack_t g_old_stack;
std::vector<char> g_alt_stack;

std::mutex g_install_mu;
bool g_installed = false;

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGSYS:
      return "SIGSYS";
    default:
      return nullptr;
  }
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Only async-signal-safe calls from here on: open, write, fsync, close,
// rename, time, raise.
void OnFatalSignal(int sig) {
  int saved_errno = errno;
  char buf[internal::kNoteTextSize];
  size_t n = internal::NoteText(buf, sig, SignalName(sig), static_cast<long long>(time(nullptr)));
  int fd = open(g_tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    WriteAll(fd, buf, n);
    fsync(fd);
    close(fd);
    rename(g_tmp_path, g_note_path);
  }
  errno = saved_errno;
  // SA_RESETHAND put back the default action: the process ends by the same
  // signal, so the service manager sees the real cause.
  raise(sig);
}

void DisarmAbortNote() { signal(SIGABRT, SIG_DFL); }

}  // namespace

base::Result<std::unique_ptr<CrashGuard>> InstallCrashHandlers(const Reporter& reporter,
                                                               const std::string& folder) {
  std::lock_guard lk(g_install_mu);
  if (g_installed) return base::Failf("the crash handlers are already installed");
  const std::string note = base::JoinPath(folder, kCrashNoteName);
  const std::string tmp = base::JoinPath(folder, std::string(".") + kCrashNoteName + ".tmp");
  if (tmp.size() >= sizeof(g_tmp_path))
    return base::Failf("the folder path is too long for a crash note: {}", folder);
  memcpy(g_note_path, note.c_str(), note.size() + 1);
  memcpy(g_tmp_path, tmp.c_str(), tmp.size() + 1);

  // Room to run the handler when the thread's own stack has overflowed.
  g_alt_stack.assign(std::max<size_t>(static_cast<size_t>(SIGSTKSZ), 64 << 10), 0);
  stack_t ss{};
  ss.ss_sp = g_alt_stack.data();
  ss.ss_size = g_alt_stack.size();
  if (sigaltstack(&ss, &g_old_stack) != 0)
    return base::Fail(base::Error::FromErrno("cannot set the signal stack", errno));

  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_old_actions[i]);

  internal::InstallTerminateHandler(reporter, DisarmAbortNote);
  g_installed = true;
  return std::unique_ptr<CrashGuard>(new CrashGuard());
}

CrashGuard::~CrashGuard() {
  std::lock_guard lk(g_install_mu);
  internal::RemoveTerminateHandler();
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_old_actions[i], nullptr);
  sigaltstack(&g_old_stack, nullptr);
  g_installed = false;
}

}  // namespace errreport
