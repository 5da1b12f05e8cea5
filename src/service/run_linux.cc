#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "service/run.h"

namespace service {
namespace {

constexpr std::chrono::milliseconds kDefaultStopWait{15000};

// What the run thread hands back. Shared, so that an abandoned run thread
// never writes into freed memory.
struct Outcome {
  std::mutex Mu;
  std::optional<base::Status> Result;
  int DoneFd = -1;  // eventfd, written once when `result` is set

  ~Outcome() {
    if (DoneFd >= 0) close(DoneFd);
  }
};

// Tells systemd `state` ("READY=1"): one datagram to the socket named by
// NOTIFY_SOCKET, a path or, after "@", an abstract name. Errors are ignored:
// without a reachable manager there is nobody to tell.
void Notify(const char* state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(name);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, name, len);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  base::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return;
  (void)::sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
}

// Waits until `fd` is readable or `timeout` passes (negative: forever).
// Returns the poll result for each descriptor.
int PollTwo(pollfd* fds, int timeout_ms) {
  for (;;) {
    int n = poll(fds, 2, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool IsService() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

int RunAsService(RunFunc run, RunOptions opts) {
  const auto stop_wait = opts.StopWait.count() > 0 ? opts.StopWait : kDefaultStopWait;

  sigset_t stop_signals, old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
  int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  auto outcome = std::make_shared<Outcome>();
  outcome->DoneFd = eventfd(0, EFD_CLOEXEC);
  if (sig_fd < 0 || outcome->DoneFd < 0) {
    if (sig_fd >= 0) close(sig_fd);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return 1;
  }

  auto ctx = base::Context::Background()->Child();
  std::thread([run = std::move(run), ctx, outcome] {
    base::Status st = run(ctx, [] { Notify("READY=1"); });
    std::lock_guard lock(outcome->Mu);
    outcome->Result = std::move(st);
    uint64_t one = 1;
    // A failed write leaves the waiter to its time limit; nothing else to do.
    [[maybe_unused]] ssize_t n = write(outcome->DoneFd, &one, sizeof one);
  }).detach();

  pollfd fds[2] = {{sig_fd, POLLIN, 0}, {outcome->DoneFd, POLLIN, 0}};
  int code = 0;
  PollTwo(fds, -1);
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info;
    [[maybe_unused]] ssize_t n = read(sig_fd, &info, sizeof info);
    Notify("STOPPING=1");
    ctx->Cancel();
    pollfd done[2] = {{outcome->DoneFd, POLLIN, 0}, {-1, 0, 0}};
    PollTwo(done, static_cast<int>(stop_wait.count()));
    code = 0;
  } else {
    Notify("STOPPING=1");
    std::lock_guard lock(outcome->Mu);
    // An error counts as a failure only when nobody asked the agent to stop.
    code = (outcome->Result && !outcome->Result->has_value() && !ctx->Done()) ? 1 : 0;
  }
  ctx->Cancel();
  close(sig_fd);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return code;
}

}  // namespace service
