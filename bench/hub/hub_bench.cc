// Hub client benchmarks (figures, not pass/fail):
//   intake  - a burst of jobs from a local hub: jobs per second to "received",
//             median and 99th percentile from sending a job to its receipt,
//             against the floor of the same disk work done by a bare loop;
//   save    - saveState with full job memory;
//   memory  - peak RSS of the agent process taking one 32 MiB job, and its
//             RSS while idle and connected.
// Usage: hub_bench [jobs (1000)] [job KB (100)]
//        hub_bench save      (the save figures alone)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "hub/client.h"
#include "hub/jobstore.h"
#include "nettest/wsserver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string TempDir(const char* name) {
  std::string t = std::string("/tmp/") + name + "-XXXXXX";
  return mkdtemp(t.data());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string JobText(const std::string& id, const std::string& pdf_b64) {
  return R"({"type":"job","jobId":")" + id + R"(","documentName":"Packing slip","orderName":"#)" +
         id + R"(","printer":{"printerName":"Front"},"pdf":")" + pdf_b64 + "\"}";
}

void Intake(int jobs, size_t kb) {
  std::string dir = TempDir("hubbench");
  auto server = std::move(*nettest::WsServer::Start());
  hub::Client client;
  client.URL = server->URL() + "/agent/ws";
  client.StateDir = dir + "/state";
  client.Handle = [](const base::ContextPtr&, const hub::Job&, const printing::Document&) {
    return hub::Result{};
  };
  auto ctx = base::Context::Background()->Child();
  std::jthread run([&] { (void)client.Run(ctx); });
  auto conn = server->Accept(10s);
  if (!conn) {
    std::printf("intake: the agent did not connect\n");
    return;
  }
  std::string pdf(kb * 1024, 'x');
  for (size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 31 + 7);
  std::string b64 = base::EncodeBase64(pdf);

  std::mutex mu;
  std::map<std::string, Clock::time_point> sent, got;
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto m = conn->Receive(100ms);
      if (!m) continue;
      if (m->find(R"("type":"received")") == std::string::npos) continue;
      auto v = base::json::Parse(*m);
      std::lock_guard lock(mu);
      got[std::string(v->as_object().at("jobId").as_string())] = Clock::now();
      if (static_cast<int>(got.size()) == jobs) return;
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    std::string id = "b" + std::to_string(i);
    std::string text = JobText(id, b64);
    {
      std::lock_guard lock(mu);
      sent[id] = Clock::now();
    }
    conn->Send(text);
  }
  reader.join();
  auto end = Clock::now();
  std::vector<double> lat;
  for (auto& [id, t] : got) lat.push_back(Ms(t - sent[id]));
  std::sort(lat.begin(), lat.end());
  auto state_size = fs::file_size(dir + "/state/state.json");
  ctx->Cancel();
  run = {};

  // The floor: the same number of synced PDF and state-file writes.
  std::string floor_dir = TempDir("hubfloor");
  std::string state(state_size, 's');
  auto fstart = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    (void)base::WriteFileAtomic(floor_dir + "/job.pdf", pdf, 0600);
    (void)base::WriteFileAtomic(floor_dir + "/state.json", state, 0600);
  }
  auto fend = Clock::now();
  double agent_s = std::chrono::duration<double>(end - start).count();
  double floor_s = std::chrono::duration<double>(fend - fstart).count();
  std::printf(
      "intake: %d jobs of %zu KB: %.0f jobs/s to \"received\"; send-to-receipt median %.1f ms, p99 "
      "%.1f ms\n",
      jobs, kb, jobs / agent_s, lat[lat.size() / 2],
      lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]);
  std::printf(
      "intake floor (PDF + %zu-byte state, both synced, %d times): %.0f per s; agent/floor time "
      "%.2f\n",
      static_cast<size_t>(state_size), jobs, jobs / floor_s, agent_s / floor_s);
  fs::remove_all(dir);
  fs::remove_all(floor_dir);
}

void Save() {
  std::string dir = TempDir("hubsave");
  hub::StateFile s;
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 5000; ++i) s.Seen.push_back("job-" + std::to_string(100000 + i));
  for (int i = 0; i < 1000; ++i)
    s.Reports.push_back({{"printed", "job-" + std::to_string(100000 + i), "", ""}, now});
  for (int i = 0; i < 50; ++i) {
    s.Watching.push_back(
        {"job-" + std::to_string(i),
         {"Front desk printer", static_cast<uint32_t>(i + 1), "Packing slip #1001"},
         now,
         "",
         {"#1001", "Packing slip", "Front desk printer"}});
  }
  (void)base::MakeDirs(dir + "/state", 0700);
  (void)base::WriteFileAtomic(dir + "/state/state.json", hub::EncodeState(s), 0600);
  hub::JobStore store;
  store.Init(dir + "/state", base::Logger());
  (void)store.Load();
  constexpr int kSaves = 200;
  // The CPU a save costs this process (encoding, and the system's share of
  // the write), apart from the time it waits for the disk.
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  auto start = Clock::now();
  double cpu_start = cpu();
  for (int i = 0; i < kSaves; ++i) (void)store.Save();
  double cpu_ms = (cpu() - cpu_start) / kSaves;
  auto d = Clock::now() - start;
  std::printf(
      "saveState with 5000 seen, 1000 reports, 50 watched (%zu bytes): %.2f ms per save, %.2f ms "
      "of CPU\n",
      static_cast<size_t>(fs::file_size(dir + "/state/state.json")), Ms(d) / kSaves, cpu_ms);
  std::printf("figure hub.save %.2f ms\nfigure hub.save_cpu %.2f ms\n", Ms(d) / kSaves, cpu_ms);
  fs::remove_all(dir);
}

long StatusKB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void Memory() {
  std::string dir = TempDir("hubmem");
  auto server = std::move(*nettest::WsServer::Start());
  std::string url = server->URL() + "/agent/ws";
  std::string state = dir + "/state", printed = dir + "/printed";
  pid_t pid = fork();
  if (pid == 0) {
    execl(HUB_CRASH_DRIVER, HUB_CRASH_DRIVER, state.c_str(), url.c_str(), printed.c_str(), nullptr);
    _exit(127);
  }
  auto conn = server->Accept(10s);
  if (!conn) {
    std::printf("memory: the agent did not connect\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return;
  }
  std::this_thread::sleep_for(1s);
  long idle = StatusKB(pid, "VmRSS:");
  // One job message of exactly 32 MiB.
  const size_t limit = hub::kMaxMessageBytes;
  std::string head = R"({"type":"job","jobId":"big","pdf":")";
  size_t b64_len = (limit - head.size() - 2) / 4 * 4;
  std::string pdf(b64_len / 4 * 3, 'p');
  std::string msg = head + base::EncodeBase64(pdf) + "\"}";
  msg.insert(msg.size() - 1, std::string(limit - msg.size(), ' '));
  conn->Send(msg);
  bool received = false;
  for (int i = 0; i < 300 && !received; ++i) {
    auto m = conn->Receive(100ms);
    received = m && m->find(R"("type":"received")") != std::string::npos;
  }
  std::this_thread::sleep_for(500ms);
  long peak = StatusKB(pid, "VmHWM:");
  std::printf(
      "memory: idle connected RSS %.1f MB; peak RSS taking one %zu-byte job %.1f MB (%.2f x the "
      "message)%s\n",
      idle / 1024.0, msg.size(), peak / 1024.0, peak * 1024.0 / static_cast<double>(msg.size()),
      received ? "" : " [no receipt]");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "save") {
    Save();
    return 0;
  }
  int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  size_t kb = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 100;
  Save();
  Memory();
  Intake(jobs, kb);
}
