// A blocking HTTP/1.1 client: one request per call, over TCP, TLS or a Unix
// socket. TLS certificates are always verified (system trust store, which
// honours SSL_CERT_FILE; host name checked; SNI sent). No proxies.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/websocket.h"

namespace net {

// The value of the first header called `name` (ASCII case-insensitive), or "".
std::string FindHeader(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  net::Headers Headers;
  std::string Body;
};

struct HttpResponse {
  int Status = 0;
  net::Headers Headers;
  std::string Body;
  // Case-insensitive; "" when absent.
  std::string Header(std::string_view name) const { return FindHeader(Headers, name); }
};

struct HttpOptions {
  std::chrono::milliseconds Timeout{30000};  // the whole exchange, redirects included (zero: no
                                             // limit but the context)
  size_t MaxBody = 32u << 20;                // larger answer => error
  int MaxRedirects = 10;                     // 0: do not follow
  std::string UnixSocket;  // when set: connect to this Unix socket instead (url's host
                           // only fills the Host header); one exchange per connection
};

// Sends one request and returns the answer. Follows redirects (301, 302 and
// 303 become a GET without body; 307 and 308 repeat the request; the
// Authorization and Cookie headers are not sent to another host). Errors are
// for transport failures only: any HTTP status is a response. Stops when
// ctx ends. Safe to call from several threads at once.
base::Result<HttpResponse> HttpDo(const base::ContextPtr& ctx, const HttpRequest& req,
                                  const HttpOptions& opts);

// Receives a response body piece by piece; an error stops the read.
using BodySink = std::function<base::Status(std::string_view piece)>;

// Like HttpDo, but the final answer's body is never held in memory: when its
// status is 2xx, each piece is handed to `sink` as it arrives (opts.max_body
// does not apply; the sink decides how much it takes), and the returned
// response has an empty body. The body of any other status is not read. An
// error returned by the sink ends the call and is returned as it is (not
// wrapped); transport errors are wrapped as HttpDo wraps them.
base::Result<HttpResponse> HttpStream(const base::ContextPtr& ctx, const HttpRequest& req,
                                      const HttpOptions& opts, const BodySink& sink);

}  // namespace net
