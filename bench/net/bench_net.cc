#include <benchmark/benchmark.h>

#include <cstdlib>

#include "net/http.h"
#include "net/websocket.h"
#include "nettest/httpserver.h"
#include "nettest/testca.h"
#include "nettest/wsserver.h"

namespace {

using namespace std::chrono_literals;

struct WsPair {
  std::unique_ptr<nettest::TestCA> ca;
  std::unique_ptr<nettest::WsServer> server;
  std::unique_ptr<net::WebSocket> client;
  std::shared_ptr<nettest::WsConn> conn;

  explicit WsPair(bool tls) {
    if (tls) {
      ca = std::move(*nettest::TestCA::Create());
      ca->TrustInProcess();
    }
    server = std::move(*nettest::WsServer::Start(ca.get()));
    auto ws = net::WebSocket::Dial(base::Context::Background(), server->url(), {});
    if (!ws) std::abort();
    client = std::move(*ws);
    conn = server->Accept(5s);
  }
};

// Client sends a message, the server receives it and answers, the client
// reads the answer.
void BM_WebSocketRoundTrip(benchmark::State& state) {
  WsPair p(state.range(0) != 0);
  std::string msg(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    if (!p.client->WriteText(msg, 5s)) state.SkipWithError("write failed");
    auto got = p.conn->Receive(5s);
    if (!got || !p.conn->Send(*got)) state.SkipWithError("server side failed");
    auto back = p.client->Read();
    if (!back || back->size() != msg.size()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1) * 2);
}
BENCHMARK(BM_WebSocketRoundTrip)->ArgsProduct({{0, 1}, {100, 64 << 10, 4 << 20}})->UseRealTime();

void BM_WebSocketPing(benchmark::State& state) {
  WsPair p(state.range(0) != 0);
  for (auto _ : state) {
    if (!p.client->Ping(5s)) state.SkipWithError("ping failed");
  }
}
BENCHMARK(BM_WebSocketPing)->Arg(0)->Arg(1)->UseRealTime();

// One GET, with its own connection, as the app client and the probes make.
void BM_HttpGet(benchmark::State& state) {
  std::unique_ptr<nettest::TestCA> ca;
  if (state.range(0) != 0) {
    ca = std::move(*nettest::TestCA::Create());
    ca->TrustInProcess();
  }
  auto server = std::move(*nettest::HttpServer::Start(ca.get()));
  server->SetHandler([](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, "{\"ok\":true}"};
  });
  net::HttpRequest req{"GET", server->url() + "/health", {}, ""};
  for (auto _ : state) {
    auto res = net::HttpDo(base::Context::Background(), req, {});
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_HttpGet)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
