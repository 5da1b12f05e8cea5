#include <fmt/format.h>

#include "errreport/client.h"
#include "net/http.h"

namespace errreport {

Transport HttpTransport(std::chrono::milliseconds timeout) {
  return [timeout](const base::ContextPtr& ctx, const Post& post) -> base::Status {
    net::HttpRequest req;
    req.method = "POST";
    req.url = post.url;
    for (const auto& [name, value] : post.headers) req.headers.push_back({name, value});
    req.body = post.body;
    net::HttpOptions opts;
    opts.timeout = timeout;
    opts.max_body = 64 << 10;
    // A redirect would repeat the report elsewhere; the endpoint never needs one.
    opts.max_redirects = 0;
    auto resp = net::HttpDo(ctx, req, opts);
    if (!resp) return base::Fail(resp.error());
    if (resp->status < 200 || resp->status > 299)
      return base::Failf("the report service answered {}", resp->status);
    return base::Ok();
  };
}

}  // namespace errreport
