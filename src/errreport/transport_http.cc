/*
 * Builds the transport that sends each report as an HTTP POST with the given timeout. A network
 * error, or any status outside 200–299, becomes a failed status.
 */
#include <fmt/format.h>

#include "errreport/client.h"
#include "net/http.h"

namespace errreport {

Transport HttpTransport(std::chrono::milliseconds timeout) {
  return [timeout](const base::ContextPtr& ctx, const Post& post) -> base::Status {
    net::HttpRequest req;
    req.Method = "POST";
    req.URL = post.URL;
    for (const auto& [name, value] : post.Headers) req.Headers.push_back({name, value});
    req.Body = post.Body;
    net::HttpOptions opts;
    opts.Timeout = timeout;
    // 64 << 10 is 65536 bytes.
    opts.MaxBody = 64 << 10;
    // A redirect would repeat the report elsewhere; the endpoint never needs one.
    opts.MaxRedirects = 0;
    auto resp = net::HttpDo(ctx, req, opts);
    if (!resp) return base::Fail(resp.error());
    if (resp->Status < 200 || resp->Status > 299)
      return base::Failf("the report service answered {}", resp->Status);
    return base::Ok();
  };
}

}  // namespace errreport
