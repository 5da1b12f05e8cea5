// One poll of the tray against a real status socket (status::Serve with a
// snapshot of two printers and one queued job), as the tray's polling task
// runs it: read, decode, evaluate, notifier. Prints the CPU time of the
// polling thread per poll and what 720 polls (an hour at one poll every 5
// seconds) cost, apart from the waits between polls.
//
//   bench_tray_poll [POLLS]     (default 2000)
//   bench_tray_poll --serve DIR  serves the same snapshot on DIR/status.sock
//                                until stopped (for bench_rest.py)
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "status/socket.h"
#include "tray/monitor.h"

namespace {

double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const bool serve_only = argc > 2 && std::string(argv[1]) == "--serve";
  const int polls = argc > 1 && !serve_only ? std::max(1, std::atoi(argv[1])) : 2000;
  char templ[] = "/tmp/bench-tray-poll-XXXXXX";
  if (!serve_only && !mkdtemp(templ)) return 1;
  const std::string dir = serve_only ? std::string(argv[2]) : std::string(templ);
  const std::string path = dir + "/status.sock";

  status::Snapshot snap;
  snap.Version = "0.1.0";
  snap.Connected = true;
  snap.Printers = {{.Name = "office", .IsDefault = true}, {.Name = "labels"}};
  records::QueueItem q;
  q.JobID = "job-1";
  q.State = "in_printer";
  q.Label = {"#1001", "Packing slip", "labels"};
  snap.Queue = {q};

  auto ctx = base::Context::Background()->Child();
  if (serve_only) {
    auto st = status::Serve(ctx, [&] { return snap; }, {.Path = path});
    if (!st) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return st ? 0 : 1;
  }
  std::jthread server([&] { (void)status::Serve(ctx, [&] { return snap; }, {.Path = path}); });
  // Wait for the socket to answer before measuring.
  while (!status::Read(std::chrono::seconds(2), path)) std::this_thread::yield();

  tray::Options o;
  o.ReadStatus = [&]() -> std::optional<status::Snapshot> {
    auto s = status::Read(status::kReadLimit, path);
    if (!s) return std::nullopt;
    return std::move(*s);
  };
  tray::Monitor m(o);
  std::string code;
  const double cpu0 = ThreadCPU();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < polls; ++i) code = m.Run(ctx, std::chrono::steady_clock::now()).St.Code;
  const double cpu = ThreadCPU() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("polls %d, state %s\n", polls, code.c_str());
  std::printf("polling thread CPU %.1f us per poll (wall %.1f us); 720 polls: %.3f s per hour\n",
              cpu * 1e6 / polls, wall * 1e6 / polls, cpu / polls * 720);
  ctx->Cancel();
  server.join();
  std::filesystem::remove_all(dir);
  return code == "printing" ? 0 : 1;
}
