/*
 * Runs one client HTTP/1.1 exchange over a Stream that is already connected. RequestText builds
 * the exact request bytes, with Host and Content-Length set here and never taken from the caller.
 * HttpOverStream writes those bytes, then feeds what it reads into a Beast response parser until
 * one whole answer is in. A single deadline covers the write and every read. The parsed status,
 * headers and body are then copied into an HttpResponse.
 */
#include "net/httpconn.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"

namespace net {

namespace http = boost::beast::http;
using ErrorCode = boost::system::error_code;

namespace {

// One MiB of response header at most; past it the read fails and the error names this number.
constexpr uint32_t kHeaderLimit = 1u << 20;

// CR, LF and NUL are refused because any of them could end a line early and slip another header or
// request line into the output.
bool ValidHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

base::Result<std::string> RequestText(const HttpRequest& req) {
  auto url = boost::urls::parse_uri(req.URL);
  if (!url) return base::Failf("invalid request URL {}", base::Quote(req.URL));
  std::string target(url->encoded_path());
  if (target.empty()) target = "/";
  if (url->has_query()) target += "?" + std::string(url->encoded_query());
  if (req.Method.empty() || !ValidHeaderText(req.Method) ||
      req.Method.find(' ') != std::string::npos) {
    return base::Failf("invalid request method {}", base::Quote(req.Method));
  }
  std::string out = req.Method + " " + target + " HTTP/1.1\r\n";
  if (FindHeader(req.Headers, "Host").empty())
    out += "Host: " + std::string(url->encoded_host_and_port()) + "\r\n";
  for (const auto& h : req.Headers) {
    // The framing is ours.
    if (base::EqualFold(h.Name, "Content-Length") || base::EqualFold(h.Name, "Transfer-Encoding"))
      continue;
    if (h.Name.empty() || !ValidHeaderText(h.Name) || h.Name.find(':') != std::string::npos ||
        !ValidHeaderText(h.Value)) {
      return base::Failf("invalid header {}", base::Quote(h.Name));
    }
    out += h.Name + ": " + h.Value + "\r\n";
  }
  // POST, PUT and PATCH always state a length, so an empty POST sends "Content-Length: 0". A GET
  // with no body sends no length line at all.
  const bool sends_body =
      !req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (sends_body) out += fmt::format("Content-Length: {}\r\n", req.Body.size());
  out += "\r\n";
  out += req.Body;
  return out;
}

}  // namespace

base::Result<HttpResponse> HttpOverStream(Stream& conn, const HttpRequest& req, size_t max_body,
                                          Clock::time_point deadline) {
  auto text = RequestText(req);
  if (!text) return base::Fail(text.error());
  if (auto st = conn.WriteAll(*text, deadline, "write request"); !st) return base::Fail(st.error());

  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(static_cast<std::uint64_t>(max_body));
  parser.eager(true);
  // A HEAD answer may declare a length but carries no body; skip keeps the parser from waiting for
  // those bytes.
  if (req.Method == "HEAD") parser.skip(true);
  std::string pending;
  while (!parser.is_done()) {
    auto n = conn.ReadSome(pending, 16384, deadline, "read response");
    if (!n) return base::Fail(n.error());
    ErrorCode ec;
    // A read of 0 bytes is the peer's end. put_eof lets a body that runs to close finish; any
    // other answer cut short fails.
    if (*n == 0) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return base::Failf("read response: unexpected EOF");
      break;
    }
    while (!pending.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) {
        return base::Fail(base::Errorf("read response: body larger than {} bytes", max_body)
                              .WithCode("body_too_large"));
      }
      if (ec == http::error::header_limit)
        return base::Failf("read response: header larger than {} bytes", kHeaderLimit);
      if (ec) return base::Failf("read response: {}", base::AsciiLower(ec.message()));
      // Only the bytes the parser took are dropped. On need_more the partial rest stays in pending
      // for the next read. A put that took nothing ends the inner loop so that it cannot spin.
      pending.erase(0, used);
      if (used == 0) break;
    }
  }
  auto& res = parser.get();
  HttpResponse out;
  out.Status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    out.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out.Body = std::move(res.body());
  return out;
}

}  // namespace net
