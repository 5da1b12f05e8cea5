// A test-only program: the real hub client on a given state folder against
// a given hub, with a job handler that appends each job ID to a file (synced)
// before answering. The crash test kills it with SIGKILL at random moments.
//
// Usage: hub_crash_driver <state folder> <hub url> <printed file>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "hub/client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <state folder> <hub url> <printed file>\n", argv[0]);
    return 2;
  }
  const std::string printed = argv[3];

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto ctx = base::Context::Background()->Child();
  std::thread([ctx, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    ctx->Cancel();
  }).detach();

  hub::Client client;
  client.URL = argv[2];
  client.StateDir = argv[1];
  client.Token = "crash-test";
  client.MinBackoff = std::chrono::milliseconds(5);
  client.MaxBackoff = std::chrono::milliseconds(100);
  client.Log =
      base::Logger(std::make_shared<base::TextHandler>(std::vector<std::shared_ptr<base::Sink>>{
          std::make_shared<base::StdStreamSink>(base::StdStream::kErr)}));
  client.Handle = [&printed](const base::ContextPtr&, const hub::Job& job,
                             const printing::Document&) {
    int fd = ::open(printed.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return hub::Result{"print_failed", std::nullopt};
    std::string line = job.JobID + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    return hub::Result{ok ? "" : "print_failed", std::nullopt};
  };
  auto st = client.Run(ctx);
  if (!ctx->Done()) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
