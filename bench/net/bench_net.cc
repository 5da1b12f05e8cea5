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
  std::unique_ptr<nettest::TestCA> Ca;
  std::unique_ptr<nettest::WsServer> Server;
  std::unique_ptr<net::WebSocket> Client;
  std::shared_ptr<nettest::WsConn> Conn;

  explicit WsPair(bool tls) {
    if (tls) {
      Ca = std::move(*nettest::TestCA::Create());
      Ca->TrustInProcess();
    }
    Server = std::move(*nettest::WsServer::Start(Ca.get()));
    auto ws = net::WebSocket::Dial(base::Context::Background(), Server->URL(), {});
    if (!ws) std::abort();
    Client = std::move(*ws);
    Conn = Server->Accept(5s);
  }
};

// Client sends a message, the server receives it and answers, the client
// reads the answer.
void BmWebSocketRoundTrip(benchmark::State& state) {
  WsPair p(state.range(0) != 0);
  std::string msg(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    if (!p.Client->WriteText(msg, 5s)) state.SkipWithError("write failed");
    auto got = p.Conn->Receive(5s);
    if (!got || !p.Conn->Send(*got)) state.SkipWithError("server side failed");
    auto back = p.Client->Read();
    if (!back || back->size() != msg.size()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1) * 2);
}
BENCHMARK(BmWebSocketRoundTrip)->ArgsProduct({{0, 1}, {100, 64 << 10, 4 << 20}})->UseRealTime();

void BmWebSocketPing(benchmark::State& state) {
  WsPair p(state.range(0) != 0);
  for (auto _ : state) {
    if (!p.Client->Ping(5s)) state.SkipWithError("ping failed");
  }
}
BENCHMARK(BmWebSocketPing)->Arg(0)->Arg(1)->UseRealTime();

// One GET, with its own connection, as the app client and the probes make.
void BmHTTPGet(benchmark::State& state) {
  std::unique_ptr<nettest::TestCA> ca;
  if (state.range(0) != 0) {
    ca = std::move(*nettest::TestCA::Create());
    ca->TrustInProcess();
  }
  auto server = std::move(*nettest::HttpServer::Start(ca.get()));
  server->SetHandler([](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, "{\"ok\":true}"};
  });
  net::HttpRequest req{"GET", server->URL() + "/health", {}, ""};
  for (auto _ : state) {
    auto res = net::HttpDo(base::Context::Background(), req, {});
    if (!res || res->Status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BmHTTPGet)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
