/*
 * Serves one HTTP/1.1 exchange on an accepted Stream. ReadRequest runs a Beast request parser
 * under one deadline for the whole read, answers an "Expect: 100-continue" once, and maps parser
 * limits to coded errors. WriteResponse frames the answer itself, with Content-Length and
 * "Connection: close", so each connection carries exactly one exchange. DrainBeforeClose lets an
 * early answer reach the peer when its request was left unread.
 */
#include "net/httpserve.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/text.h"
#include "net/dial.h"
#include "net/statuscodes.h"

namespace net {

namespace http = boost::beast::http;
using ErrorCode = boost::system::error_code;

namespace {

// 64 KiB of request header; the test's 70000-byte header line goes past it.
constexpr uint32_t kRequestHeaderLimit = 64u << 10;

// Writes all of `data` before the deadline.
base::Status WriteAll(Stream& stream, std::string_view data, Clock::time_point deadline) {
  return stream.WriteAll(data, deadline, "write response");
}

bool ValidHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Turns a parser failure into an error with a code, so callers can choose a status from the code
// rather than from the text.
base::Error ParseError(const ErrorCode& ec) {
  if (ec == http::error::body_limit)
    return base::Error("request body too large").WithCode(kBodyTooLargeCode);
  if (ec == http::error::header_limit)
    return base::Error("request header too large").WithCode("header_too_large");
  return base::Error("malformed HTTP request: " + base::AsciiLower(ec.message()))
      .WithCode("bad_request");
}

}  // namespace

base::Result<ServerRequest> ReadRequest(Stream& stream, size_t body_limit,
                                        std::chrono::milliseconds read_timeout) {
  // The deadline is fixed once, before the first read. A client that sends a byte every 20 ms
  // still times out, because no read extends the deadline.
  const Clock::time_point deadline = Clock::now() + read_timeout;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kRequestHeaderLimit);
  parser.body_limit(static_cast<std::uint64_t>(body_limit));
  parser.eager(true);

  std::string pending;  // bytes read but not yet taken by the parser
  // Tells a peer that closed without sending anything apart from one that closed partway through a
  // request.
  bool received = false;
  bool continue_sent = false;
  while (!parser.is_done()) {
    auto n = stream.ReadSome(pending, 16384, deadline, "read request");
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      // The parser must not be told of an end before it saw a byte: that is
      // no request, not an empty one.
      if (!received)
        return base::Fail(
            base::Error("connection closed before a request").WithCode(kNoRequestCode));
      ErrorCode ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return base::Failf("read request: unexpected EOF");
      break;
    }
    received = true;
    // Feeds every byte read so far. Eager parsing can take the headers and part of the body in one
    // put, and need_more leaves the unparsed tail in pending for the next read.
    while (!pending.empty() && !parser.is_done()) {
      ErrorCode ec;
      size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      if (ec == http::error::need_more) break;
      if (ec) return base::Fail(ParseError(ec));
      pending.erase(0, used);
      if (used == 0) break;
    }
    // A client that asks before sending its body gets the go-ahead once.
    if (parser.is_header_done() && !parser.is_done() && !continue_sent &&
        base::EqualFold(std::string_view(parser.get()[http::field::expect]), "100-continue")) {
      // Set before the write, so a request whose body arrives over several reads gets exactly one
      // interim answer.
      continue_sent = true;
      if (auto st = WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n", deadline); !st)
        return base::Fail(st.error());
    }
  }

  auto& msg = parser.get();
  ServerRequest out;
  out.Method = std::string(msg.method_string());
  out.Target = std::string(msg.target());
  for (const auto& f : msg)
    out.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out.Body = std::move(msg.body());
  return out;
}

// Bounded on two sides: at most about max_drop bytes, plus one last read of up to 16384, and never
// past the limit.
void DrainBeforeClose(Stream& stream, size_t max_drop, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // The peer sees the write side end first, so it can stop sending and close, which ends the loop
  // early.
  stream.CloseWrite();
  std::string dropped;
  size_t total = 0;
  while (total < max_drop) {
    // ReadSome appends, so clearing first keeps memory at one chunk however much is dropped.
    dropped.clear();
    auto n = stream.ReadSome(dropped, 16384, deadline, "drain");
    if (!n || *n == 0) return;
    total += *n;
  }
}

base::Status WriteResponse(Stream& stream, const ServerResponse& resp,
                           std::chrono::milliseconds write_timeout) {
  const Clock::time_point deadline = Clock::now() + write_timeout;
  if (resp.Status < 100 || resp.Status > 999)
    return base::Failf("write response: invalid status {}", resp.Status);
  // Beast gives "<unknown-status>" for codes it has no phrase for; 799, for instance, goes out as
  // "HTTP/1.1 799 status code 799".
  std::string reason(http::obsolete_reason(static_cast<http::status>(resp.Status)));
  if (reason == "<unknown-status>") reason = "status code " + std::to_string(resp.Status);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.Status, reason);
  for (const auto& h : resp.Headers) {
    // The framing is ours; a header that would break it is refused.
    if (base::EqualFold(h.Name, "Content-Length") || base::EqualFold(h.Name, "Connection") ||
        base::EqualFold(h.Name, "Transfer-Encoding")) {
      continue;
    }
    if (h.Name.empty() || !ValidHeaderText(h.Name) || h.Name.find(':') != std::string::npos ||
        !ValidHeaderText(h.Value)) {
      return base::Failf("write response: invalid header {}", base::Quote(h.Name));
    }
    out += h.Name + ": " + h.Value + "\r\n";
  }
  // 1xx, 204 and 304 answers go out with no length line and no body, even when resp.Body is set.
  bool no_body = resp.Status == kStatusNoContent || resp.Status == kStatusNotModified ||
                 resp.Status < kStatusOK;
  if (!no_body) out += fmt::format("Content-Length: {}\r\n", resp.Body.size());
  // Always closes, since the server reads only one request per connection.
  out += "Connection: close\r\n\r\n";
  if (!no_body) out += resp.Body;
  return WriteAll(stream, out, deadline);
}

}  // namespace net
