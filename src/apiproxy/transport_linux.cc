#include <cerrno>

#include "apiproxy/proxy.h"
#include "apiproxy/transport.h"

namespace apiproxy {

base::Result<net::HttpResponse> Transport::Exchange(const base::ContextPtr& ctx,
                                                    const net::HttpRequest& req, size_t max_body,
                                                    std::chrono::milliseconds timeout,
                                                    int attempts) const {
  net::HttpOptions opts;
  opts.Timeout = timeout;
  opts.MaxBody = max_body;
  opts.MaxRedirects = 0;
  opts.UnixSocket = Path.empty() ? SocketPath() : Path;
  for (int attempt = 1;; attempt++) {
    auto resp = net::HttpDo(ctx, req, opts);
    if (resp) return resp;
    // EAGAIN comes only from connecting to a socket whose backlog is full:
    // the service is there but busy.
    if (resp.error().Errno() == EAGAIN && attempt < attempts && ctx->Sleep(kDialRetry)) continue;
    return resp;
  }
}

}  // namespace apiproxy
