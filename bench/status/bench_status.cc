// The status socket with a realistic snapshot (10 printers, 50 queued jobs):
// the time one client waits for its snapshot, and the snapshots per second
// served while 16 clients poll at once.
//
//   bench_status [reads for the latency run] [seconds for the polling run]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "status/board.h"
#include "status/socket.h"
#include "status/source.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Queue50 : public status::QueueSource {
 public:
  std::vector<records::QueueItem> Queue(base::SysTime now) const override {
    std::vector<records::QueueItem> items;
    for (int i = 0; i < 50; i++) {
      records::QueueItem q;
      q.JobID = "job-" + std::to_string(100000 + i);
      q.State = i < 5 ? "waiting" : (i < 10 ? "in_printer" : "received");
      q.Since = now - std::chrono::seconds(i);
      if (i < 5) q.Reason = "paper_out";
      q.Label = {"#" + std::to_string(1000 + i), "Packing slip",
                 "Printer " + std::to_string(i % 10)};
      items.push_back(std::move(q));
    }
    return items;
  }
  std::optional<base::SysTime> NextCheck() const override {
    return std::chrono::system_clock::now() + 5s;
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int reads = argc > 1 ? std::atoi(argv[1]) : 2000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 3;

  char tmpl[] = "/tmp/vp-bench-status-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  status::ServeOptions opts;
  opts.Path = dir + "/status.sock";

  auto board = std::make_shared<status::Board>("1.4.2");
  board->ServerURL = "https://app.velpadro.example";
  board->DownloadURL = "https://download.velpadro.example/linux";
  board->Protocol = 1;
  board->Connected();
  std::vector<records::PrinterStatus> printers;
  for (int i = 0; i < 10; i++) {
    printers.push_back({"Printer " + std::to_string(i), "", i == 0, {"paper_out"}, 5});
  }
  auto holder = std::make_shared<status::QueueSourceHolder>();
  holder->Set(std::make_shared<Queue50>());
  auto produce = status::SnapshotProducer(
      board,
      [&printers]() -> base::Result<std::vector<records::PrinterStatus>> { return printers; },
      holder);
  auto bytes = status::Encode(produce());
  std::printf("snapshot size: %zu bytes\n", bytes ? bytes->size() : 0);
  {
    auto t0 = Clock::now();
    size_t total = 0;
    for (int i = 0; i < reads; i++) total += status::Encode(produce())->size();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reads;
    std::printf("produce and encode alone: %.1f us per snapshot (%zu bytes in all)\n", us, total);
  }

  auto ctx = base::Context::Background()->Child();
  std::thread server([&] { (void)status::Serve(ctx, produce, opts); });
  while (!std::filesystem::exists(opts.Path)) std::this_thread::sleep_for(1ms);

  // One client at a time.
  std::vector<double> lat;
  int failures = 0;
  for (int i = 0; i < reads; i++) {
    auto t0 = Clock::now();
    auto s = status::Read(status::kReadLimit, opts.Path);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!s || s->Queue.size() != 50 || s->Printers.size() != 10) failures++;
  }
  std::printf("one client, %d reads: p50 %.0f us, p99 %.0f us, failures %d\n", reads,
              Percentile(lat, 0.5), Percentile(lat, 0.99), failures);

  // 16 clients polling back to back.
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  auto start = Clock::now();
  for (int c = 0; c < 16; c++) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        auto s = status::Read(status::kReadLimit, opts.Path);
        (s && s->Queue.size() == 50 ? ok : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("16 clients, %.1f s: %.0f snapshots/s, %d failed reads\n", secs, ok / secs,
              failed.load());

  ctx->Cancel();
  server.join();
  std::filesystem::remove_all(dir);
  return 0;
}
