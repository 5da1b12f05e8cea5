// Forwarded calls through the API socket against a local app server,
// compared with the same calls made to the app server directly.
//
//   bench_apiproxy [requests per run] [callers]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "apiproxy/proxy.h"
#include "apiproxy/transport.h"
#include "nettest/httpserver.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Figures {
  double PerSecond = 0;
  double P50Us = 0, P99Us = 0, MeanUs = 0;
  int Failures = 0;
};

// Runs `total` calls of `call` spread over `callers` threads.
template <typename Call>
Figures Measure(int total, int callers, Call call) {
  std::vector<std::vector<double>> lat(callers);
  std::atomic<int> next{0}, failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; c++) {
    threads.emplace_back([&, c] {
      while (next++ < total) {
        auto t0 = Clock::now();
        if (!call()) failures++;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.PerSecond = all.size() / secs;
  f.P50Us = all[all.size() / 2];
  f.P99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  double sum = 0;
  for (double x : all) sum += x;
  f.MeanUs = sum / all.size();
  f.Failures = failures;
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-28s %9.0f req/s   mean %7.1f us   p50 %7.1f us   p99 %7.1f us   failures %d\n",
              name, f.PerSecond, f.MeanUs, f.P50Us, f.P99Us, f.Failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int callers = argc > 2 ? std::atoi(argv[2]) : 4;

  auto app = nettest::HttpServer::Start();
  if (!app) {
    std::fprintf(stderr, "app server: %s\n", app.error().Message().c_str());
    return 1;
  }
  const std::string body = R"({"computer":{"name":"Desk","hostname":"pc"},"documents":[]})";
  (*app)->SetHandler([&](const net::ServerRequest&) {
    net::ServerResponse r;
    r.Headers = {{"Content-Type", "application/json"}};
    r.Body = body;
    return r;
  });

  std::string tmpl = (fs::temp_directory_path() / "vp-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::string sock = dir + "/api.sock";
  auto agent = base::Context::Background()->Child();
  apiproxy::Proxy proxy;
  proxy.BaseURL = (*app)->URL();
  proxy.Token = "bench-token-0123456789";
  std::thread server([&] { (void)apiproxy::Serve(agent, proxy, sock); });
  while (!fs::exists(sock)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto ctx = base::Context::Background();
  const std::string direct_url = (*app)->URL() + "/agent/api/documents";
  auto direct = [&] {
    net::HttpOptions opts;
    net::HttpRequest req{
        "GET", direct_url, {{"Authorization", "Bearer bench-token-0123456789"}}, ""};
    auto r = net::HttpDo(ctx, req, opts);
    return r && r->Status == 200;
  };
  apiproxy::Transport transport{sock, {}};
  auto proxied = [&] {
    net::HttpRequest req{
        "GET", std::string(apiproxy::kServiceBaseURL) + "/agent/api/documents", {}, ""};
    auto r = transport.RoundTrip(ctx, req, 1 << 20);
    return r && r->Status == 200;
  };

  std::printf("%d requests per run, GET /agent/api/documents, %zu-byte answer\n", total,
              body.size());
  for (int c : {1, callers}) {
    Measure(total / 10, c, direct);  // warm-up
    Figures d = Measure(total, c, direct);
    Figures p = Measure(total, c, proxied);
    std::printf("-- %d caller(s)\n", c);
    Print("direct to the app", d);
    Print("through the API socket", p);
    std::printf("%-28s %+9.1f us mean, %+9.1f us p50\n", "added by the proxy", p.MeanUs - d.MeanUs,
                p.P50Us - d.P50Us);
  }

  agent->Cancel();
  server.join();
  fs::remove_all(dir);
  return 0;
}
