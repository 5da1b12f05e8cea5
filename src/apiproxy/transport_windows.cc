/*
 * Windows Exchange: dials the service's named pipe, retrying while every pipe instance is busy,
 * and runs one HTTP exchange over it. The stream is shut down if the caller's context ends first.
 */
#include "apiproxy/proxy.h"
#include "apiproxy/transport.h"
#include "net/httpconn.h"
#include "net/pipe.h"

namespace apiproxy {

base::Result<net::HttpResponse> Transport::Exchange(const base::ContextPtr& ctx,
                                                    const net::HttpRequest& req, size_t max_body,
                                                    std::chrono::milliseconds timeout,
                                                    int attempts) const {
  // Taken before dialing, so time spent on busy retries counts against the same limit as the
  // exchange.
  const auto deadline = net::DeadlineAfter(timeout);
  auto conn = net::DialPipe(ctx, Path.empty() ? SocketPath() : Path,
                            {.Attempts = attempts, .Retry = kDialRetry});
  if (!conn) return base::Fail(conn.error());
  // A stopping caller does not wait for the service.
  base::OnDoneGuard stop(ctx, [&conn] { conn->Shutdown(); });
  auto resp = net::HttpOverStream(*conn, req, max_body, deadline);
  // After the context ends, any failure is reported as the context's end rather than as the stream
  // error.
  if (!resp && ctx->Done()) return base::Fail(net::ContextError("api pipe", ctx));
  return resp;
}

}  // namespace apiproxy
