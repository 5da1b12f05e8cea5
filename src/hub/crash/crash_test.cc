// Kills the agent's hub client with SIGKILL at random moments during bursts
// of jobs, starts it again on the same state folder, and checks that no job
// prints twice, none is lost, and the state file always loads.
//
// Rounds: VELPADRO_CRASH_ROUNDS (default 6). The random choices (kill
// times, repeated jobs) come from one seed, printed at the start; set
// VELPADRO_CRASH_SEED to it to replay a failing run's choices (the kills
// still land where the machine's timing puts them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "hub/messages.h"
#include "hub/state.h"
#include "nettest/wsserver.h"

namespace hub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every round brings a fresh burst, so every kill lands amid work.
constexpr int kJobsPerRound = 8;
std::atomic<int> jobs_so_far{0};

struct HubView {
  std::mutex Mu;
  std::set<std::string> Received;
  std::map<std::string, std::vector<Report>> Reports;

  void Take(const std::string& m) {
    auto type = ParseEnvelope(m);
    if (!type) return;
    auto v = base::json::Parse(m);
    std::lock_guard lock(Mu);
    if (*type == "received") {
      Received.insert(std::string(v->as_object().at("jobId").as_string()));
    } else if (*type != "heartbeat") {
      auto r = ReportFromJSON(*v);
      if (r) Reports[r->JobID].push_back(*r);
    }
  }
  bool Finished(const std::string& id) {
    std::lock_guard lock(Mu);
    for (auto& r : Reports[id]) {
      if (r.Type == "spooled" || r.Type == "failed") return true;
    }
    return false;
  }
};

pid_t StartDriver(const std::string& dir, const std::string& url) {
  std::string state = dir + "/state", printed = dir + "/printed", log = dir + "/driver.log";
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(log.c_str(), "a", stderr);
    (void)f;
    execl(HUB_CRASH_DRIVER, HUB_CRASH_DRIVER, state.c_str(), url.c_str(), printed.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

std::string JobText(int i) {
  std::string id = "c" + std::to_string(i);
  return R"({"type":"job","jobId":")" + id + R"(","orderName":"#)" + std::to_string(i) +
         R"(","pdf":")" +
         base::EncodeBase64("%PDF-" + std::string(2000, static_cast<char>('a' + i % 26))) + "\"}";
}

// Serves one connection until it ends: sends the jobs the hub still has to
// deliver (and a few it already delivered), records what the agent says.
void Serve(std::stop_token stop, const std::shared_ptr<nettest::WsConn>& c, HubView& hub,
           unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> to_send;
  {
    std::lock_guard lock(hub.Mu);
    for (int i = 0; i < jobs_so_far.load(); ++i) {
      if (!hub.Received.contains("c" + std::to_string(i))) to_send.push_back(i);
    }
  }
  // Repeats of jobs the agent still remembers. It keeps the newest
  // kSeenCapacity IDs by design; a repeat of an ID pushed out of that
  // window is a new job to it and would rightly print again. The margin
  // covers jobs accepted out of index order.
  const int total = jobs_so_far.load();
  const int window = static_cast<int>(kSeenCapacity) - 2 * kJobsPerRound;
  const int oldest = std::max(0, total - window);
  for (int k = 0; k < 3; ++k)
    to_send.push_back(oldest + static_cast<int>(rng() % (total - oldest)));
  std::jthread reader([c, &hub, stop] {
    while (!stop.stop_requested()) {
      auto m = c->Receive(50ms);
      if (m) {
        hub.Take(*m);
      } else if (c->Closed()) {
        return;
      }
    }
  });
  for (int i : to_send) {
    if (!c->Send(JobText(i))) break;
  }
}

class CrashTest : public ::testing::Test {};

TEST_F(CrashTest, KilledAgentNeverPrintsTwiceNorLosesAJob) {
  int rounds = 6;
  if (const char* r = std::getenv("VELPADRO_CRASH_ROUNDS"); r != nullptr && *r != '\0')
    rounds = std::atoi(r);
  char tmpl[] = "/tmp/hubcrash-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto srv = nettest::WsServer::Start();
  ASSERT_TRUE(srv.has_value());
  auto& server = *srv;
  std::string url = server->URL() + "/agent/ws";
  HubView hub;
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("VELPADRO_CRASH_SEED"); s != nullptr && *s != '\0') {
    seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  }
  std::cout << "crash test: seed " << seed << " (replay with VELPADRO_CRASH_SEED=" << seed << ")"
            << std::endl;
  SCOPED_TRACE("VELPADRO_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::jthread> servers;

  for (int round = 0; round <= rounds; ++round) {
    bool last = round == rounds;
    jobs_so_far += kJobsPerRound;
    pid_t pid = StartDriver(dir, url);
    ASSERT_GT(pid, 0);
    std::jthread acceptor([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto c = server->Accept(50ms)) {
          unsigned seed = static_cast<unsigned>(rng());
          servers.emplace_back([c, &hub, seed](std::stop_token st) { Serve(st, c, hub, seed); });
        }
      }
    });
    if (!last) {
      // Kill amid this round's burst, but only once the earlier rounds'
      // jobs are all confirmed: on a slow machine the kills then still land
      // amid work instead of before the agent could take anything, and the
      // backlog never outgrows a round.
      const int settled = jobs_so_far.load() - kJobsPerRound;
      auto earlier_confirmed = [&] {
        std::lock_guard lock(hub.Mu);
        for (int i = 0; i < settled; ++i) {
          if (!hub.Received.contains("c" + std::to_string(i))) return false;
        }
        return true;
      };
      for (int i = 0; i < 6000 && !earlier_confirmed(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(earlier_confirmed())
          << "round " << round << ": the agent stopped taking jobs; folder " << dir;
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 600));
      ::kill(pid, SIGKILL);
    } else {
      // The last run is left alone until every job has its outcome.
      auto deadline = std::chrono::steady_clock::now() + 120s;
      auto all_done = [&] {
        for (int i = 0; i < jobs_so_far.load(); ++i) {
          if (!hub.Finished("c" + std::to_string(i))) return false;
        }
        return true;
      };
      while (!all_done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      ::kill(pid, SIGTERM);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    acceptor = {};
    servers.clear();

    // The state file always loads.
    auto data = base::ReadFile(dir + "/state/state.json");
    if (data) {
      auto st = DecodeState(*data);
      ASSERT_TRUE(st.has_value()) << "round " << round << ": " << st.error().Message();
      EXPECT_EQ(st->Version, 1);
    }
    EXPECT_FALSE(fs::exists(dir + "/state/state.json.bad")) << "round " << round;
  }

  std::map<std::string, int> printed;
  std::istringstream lines(base::ReadFile(dir + "/printed").value_or(""));
  for (std::string id; std::getline(lines, id);) ++printed[id];
  int interrupted = 0;
  for (int i = 0; i < jobs_so_far.load(); ++i) {
    std::string id = "c" + std::to_string(i);
    EXPECT_LE(printed[id], 1) << id << " printed twice";
    bool failed_on_restart = false, spooled = false;
    for (auto& r : hub.Reports[id]) {
      failed_on_restart |=
          r.Type == "failed" && (r.Code == "print_interrupted" || r.Code == "print_failed");
      spooled |= r.Type == "spooled";
    }
    EXPECT_TRUE(printed[id] == 1 || failed_on_restart)
        << id << " lost; confirmed: " << hub.Received.contains(id) << "; folder " << dir;
    EXPECT_TRUE(spooled || failed_on_restart) << id << " has no outcome";
    if (spooled) {
      EXPECT_EQ(printed[id], 1) << id << " reported spooled but not printed";
    }
    interrupted += failed_on_restart;
  }
  std::cout << "crash test: " << rounds << " kills, " << jobs_so_far.load() << " jobs, "
            << interrupted << " reported interrupted or lost their PDF\n";
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace hub
