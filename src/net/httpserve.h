// The server side of one HTTP/1.1 exchange on an accepted, connected socket
// (TCP or Unix). The caller owns the descriptor and closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace net {

// Codes of ReadRequest's errors.
inline constexpr char kBodyTooLargeCode[] = "body_too_large";
inline constexpr char kTimeoutCode[] = "timeout";

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;
  std::string body;
  // Case-insensitive; "" when absent.
  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct ServerResponse {
  int status = 200;
  Headers headers;  // Content-Length and Connection: close are added
  std::string body;
};

// Reads one request from `fd`. The whole read, headers and body, must end
// within `read_timeout`: a client that sends nothing or trickles bytes is
// cut off at that point with an "i/o timeout" error (code "timeout").
// Errors: "request body too large" (code "body_too_large") when the body is
// over body_limit; "request header too large" over 64 KiB of header; a
// parse error for what is not HTTP; the peer closing first.
base::Result<ServerRequest> ReadRequest(int fd, size_t body_limit,
                                        std::chrono::milliseconds read_timeout);

// Writes `resp` whole within `write_timeout` (an "i/o timeout" error
// otherwise). Adds Content-Length and "Connection: close".
base::Status WriteResponse(int fd, const ServerResponse& resp,
                           std::chrono::milliseconds write_timeout);

}  // namespace net
