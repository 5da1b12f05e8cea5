// The server side of one HTTP/1.1 exchange on an accepted, connected stream
// (TCP or local socket). The caller owns the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/statuscodes.h"

namespace net {

// Codes of ReadRequest's errors.
inline constexpr char kBodyTooLargeCode[] = "body_too_large";
inline constexpr char kTimeoutCode[] = "timeout";
// The peer closed before sending a single byte: no request at all.
inline constexpr char kNoRequestCode[] = "no_request";

struct ServerRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  net::Headers Headers;
  std::string Body;
  // Case-insensitive; "" when absent.
  std::string Header(std::string_view name) const { return FindHeader(Headers, name); }
};

struct ServerResponse {
  int Status = kStatusOK;
  net::Headers Headers;  // Content-Length and Connection: close are added
  std::string Body;
};

// Reads one request from `stream`. The whole read, headers and body, must end
// within `read_timeout`: a client that sends nothing or trickles bytes is
// cut off at that point with an "i/o timeout" error (code "timeout").
// Errors: "request body too large" (code "body_too_large") when the body is
// over body_limit; "request header too large" over 64 KiB of header; a
// parse error for what is not HTTP; "connection closed before a request"
// (code "no_request") when the peer ends the stream without sending a byte;
// "unexpected EOF" when it ends it in the middle of a request.
base::Result<ServerRequest> ReadRequest(Stream& stream, size_t body_limit,
                                        std::chrono::milliseconds read_timeout);

// Ends a connection whose request was not read to its end, so that the
// peer sees the answer already written instead of a reset: shuts down the
// write side, then reads and drops up to `max_drop` bytes until the peer
// hangs up or `limit` passes. Does not close `stream`.
void DrainBeforeClose(Stream& stream, size_t max_drop, std::chrono::milliseconds limit);

// Writes `resp` whole within `write_timeout` (an "i/o timeout" error
// otherwise). Adds Content-Length and "Connection: close".
base::Status WriteResponse(Stream& stream, const ServerResponse& resp,
                           std::chrono::milliseconds write_timeout);

}  // namespace net
