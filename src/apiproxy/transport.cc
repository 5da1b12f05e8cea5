#include "apiproxy/transport.h"

#include <cerrno>

#include "apiproxy/proxy.h"
#include "base/text.h"

namespace apiproxy {
namespace {

constexpr int kDialAttempts = 20;
constexpr std::chrono::milliseconds kDialRetry{100};
constexpr std::chrono::milliseconds kDefaultTimeout{60000};

}  // namespace

base::Result<net::HttpResponse> Transport::RoundTrip(const base::ContextPtr& ctx,
                                                     const net::HttpRequest& req,
                                                     size_t max_body) const {
  net::HttpOptions opts;
  opts.Timeout = Timeout.count() > 0 ? Timeout : kDefaultTimeout;
  opts.MaxBody = max_body;
  opts.MaxRedirects = 0;
  opts.UnixSocket = Path.empty() ? SocketPath() : Path;

  // One exchange per connection: the service closes after answering.
  net::HttpRequest closing = req;
  std::erase_if(closing.Headers,
                [](const net::Header& h) { return base::EqualFold(h.Name, "Connection"); });
  closing.Headers.push_back({"Connection", "close"});

  for (int attempt = 1;; attempt++) {
    auto resp = net::HttpDo(ctx, closing, opts);
    if (resp) return resp;
    const base::Error& cause = resp.error();
    // EAGAIN comes only from connecting to a socket whose backlog is full:
    // the service is there but busy.
    const int attempts = DialAttempts > 0 ? DialAttempts : kDialAttempts;
    if (cause.Errno() == EAGAIN && attempt < attempts && ctx->Sleep(kDialRetry)) continue;
    return base::Fail(
        base::Error(std::string(appapi::kServiceDownText) + ": " + cause.Message(), cause)
            .Tagged(appapi::kErrServiceDown));
  }
}

appapi::HttpFunc Transport::Func() const {
  Transport t = *this;
  return [t](const base::ContextPtr& ctx, const net::HttpRequest& req, size_t max_body) {
    return t.RoundTrip(ctx, req, max_body);
  };
}

}  // namespace apiproxy
