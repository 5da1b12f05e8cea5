// One HTTP/1.1 exchange as the client over a connection already made (a
// named pipe, a local socket): the request written whole, the answer read
// to its end. For endpoints that carry one exchange per connection.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "net/dial.h"
#include "net/http.h"

namespace net {

// Writes `req` to `conn` (request line with the URL's path and query, a Host
// header from the URL unless `req` has one, its headers, Content-Length and
// the body), then reads one response before `deadline`. Follows nothing.
// Errors: "write request: ..." and "read response: ..." (an "i/o timeout"
// tagged kTimeout at the deadline), "read response: body larger than <n>
// bytes" (code "body_too_large") past `max_body`, "read response: unexpected
// EOF" when the connection ends before a whole answer, and "invalid request
// URL" / "invalid header" for what cannot be written. Does not close `conn`.
base::Result<HttpResponse> HttpOverStream(Stream& conn, const HttpRequest& req, size_t max_body,
                                          Clock::time_point deadline);

}  // namespace net
