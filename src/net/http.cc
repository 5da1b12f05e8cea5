/*
 * Implements a blocking HTTP/1.1 client on Asio and Beast. Do follows redirects and calls OneHop
 * per hop; each hop builds its own single-threaded io_context, connects over a Unix socket, TCP or
 * TLS on TCP, and runs Exchange. Exchange starts each async step with a handler that records ec
 * and sets done, then drives the io_context in wait until done, the shared deadline or the
 * context's end. One deadline, set once in Do, covers every hop. HttpDo and HttpStream wrap Do,
 * turn exceptions into errors and prefix transport errors with the method word and quoted URL.
 */
#include "net/http.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <vector>

#include "base/text.h"
#include "net/connect.h"
#include "net/dial.h"
#include "net/statuscodes.h"
#include "net/tls.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Caps response header bytes at 1 MiB in both the streaming and the buffered parser.
constexpr uint32_t kHeaderLimit = 1u << 20;

// What one hop of a request sends.
struct Hop {
  std::string Method;
  net::Headers Headers;
  std::string Body;
};

// Only these statuses are redirects that Do follows; any other 3xx status comes back as the
// answer.
bool IsRedirect(int status) {
  return status == kStatusMovedPermanently || status == kStatusFound || status == kStatusSeeOther ||
         status == kStatusTemporaryRedirect || status == kStatusPermanentRedirect;
}

template <class Stream>
base::Result<HttpResponse> Exchange(const std::shared_ptr<asio::io_context>& ioc, Stream& stream,
                                    const base::ContextPtr& ctx, const Target& t, const Hop& hop,
                                    const HttpOptions& opts, Clock::time_point deadline,
                                    const BodySink* sink) {
  // Chosen at compile time, so the handshake block exists only in the TlsStream instantiation.
  constexpr bool kTLS = std::is_same_v<Stream, TlsStream>;
  bool done = false;
  ErrorCode ec;
  // On timeout or cancel the socket is closed so the pending operation completes with an error,
  // then restart and run let that handler finish before returning, because every handler captures
  // this frame's locals by reference.
  auto wait = [&](std::string_view op) -> base::Status {
    RunEnd end = RunUntil(ioc, done, deadline, ctx);
    if (end == RunEnd::kDone) return base::Ok();
    ErrorCode ignored;
    beast::get_lowest_layer(stream).close(ignored);
    ioc->restart();
    ioc->run();
    if (end == RunEnd::kCanceled) return base::Fail(ContextError(op, ctx));
    return base::Fail(TimeoutError(op));
  };

  if constexpr (kTLS) {
    if (auto st = stream.PrepareClient(t.Host); !st) return base::Fail(st.error());
    stream.async_handshake([&](ErrorCode e) {
      ec = e;
      done = true;
    });
    if (auto st = wait("tls: handshake"); !st) return base::Fail(st.error());
    // A failed handshake is turned into an error by the stream itself, which is where certificate
    // failures are described.
    if (ec) return base::Fail(stream.HandshakeError(ec));
  }

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(hop.Method);
  req.target(t.Target);
  req.set(http::field::host, t.HostHeader);
  // All erases run before any insert, so caller headers replace defaults such as Host, and a name
  // the caller gives twice keeps both values; interleaving would let the second erase delete the
  // first insert.
  for (const auto& h : hop.Headers) req.erase(h.Name);
  for (const auto& h : hop.Headers) req.insert(h.Name, h.Value);
  req.body() = hop.Body;
  // Sets the length headers from the body, so callers never supply Content-Length themselves.
  req.prepare_payload();

  // done must be reset before each async step, or wait would return at once on the previous step's
  // completion.
  done = false;
  http::async_write(stream, req, [&](ErrorCode e, size_t) {
    ec = e;
    done = true;
  });
  if (auto st = wait("write request"); !st) return base::Fail(st.error());
  if (ec) return base::Fail(IOError("write request", ec));

  beast::flat_buffer buf;
  if (sink != nullptr) {
    // The body goes through a fixed buffer to the sink, one piece at a time.
    http::response_parser<http::buffer_body> p;
    p.header_limit(kHeaderLimit);
    // No body limit here: MaxBody does not apply when streaming and the sink decides how much it
    // takes.
    p.body_limit(boost::none);
    done = false;
    http::async_read_header(stream, buf, p, [&](ErrorCode e, size_t) {
      ec = e;
      done = true;
    });
    if (auto st = wait("read response"); !st) return base::Fail(st.error());
    if (ec == http::error::header_limit)
      return base::Failf("read response: header larger than {} bytes", kHeaderLimit);
    if (ec) return base::Fail(IOError("read response", ec));
    HttpResponse out;
    out.Status = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get())
      out.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
    // Mirrors Do's redirect test. A redirect Do will follow, a non-2xx status or a HEAD returns
    // headers only, the body stays unread, and the socket closes when OneHop's stream goes out of
    // scope.
    const bool followed =
        IsRedirect(out.Status) && opts.MaxRedirects > 0 && !out.Header("Location").empty();
    if (followed || !IsSuccess(out.Status) || hop.Method == "HEAD") return out;
    // Large reads: with a buffer of this capacity each read takes up to 1 MiB
    // at once instead of Beast's default 64 KiB.
    constexpr size_t kPiece = 1 << 20;
    buf.reserve(kPiece);
    std::vector<char> piece(kPiece);
    while (!p.is_done()) {
      // Each round points the body at the whole piece; the parser lowers size by what it wrote, so
      // the filled length is piece.size() minus the rest. Example: 300 bytes written leaves
      // 1048276, and n = 1048576 - 1048276 = 300.
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      done = false;
      http::async_read(stream, buf, p, [&](ErrorCode e, size_t) {
        ec = e;
        done = true;
      });
      if (auto st = wait("read response"); !st) return base::Fail(st.error());
      // need_buffer only means the piece is full; the next round supplies it again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return base::Fail(IOError("read response", ec));
      size_t n = piece.size() - p.get().body().size;
      if (n > 0) {
        // The sink's error is returned as it stands; HttpStream recognises it through its own
        // wrapper.
        if (auto st = (*sink)(std::string_view(piece.data(), n)); !st)
          return base::Fail(st.error());
      }
    }
    ErrorCode ignored;
    beast::get_lowest_layer(stream).close(ignored);
    return out;
  }
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // The body limit is inclusive: with MaxBody 1000 a 1000-byte body is accepted and a 1001-byte
  // one fails with the code body_too_large.
  parser.body_limit(static_cast<std::uint64_t>(opts.MaxBody));
  // A HEAD answer may announce a Content-Length with no body following, so the parser must not
  // wait for one.
  if (hop.Method == "HEAD") parser.skip(true);
  done = false;
  http::async_read(stream, buf, parser, [&](ErrorCode e, size_t) {
    ec = e;
    done = true;
  });
  if (auto st = wait("read response"); !st) return base::Fail(st.error());
  if (ec == http::error::body_limit) {
    return base::Fail(base::Errorf("read response: body larger than {} bytes", opts.MaxBody)
                          .WithCode("body_too_large"));
  }
  if (ec == http::error::header_limit)
    return base::Failf("read response: header larger than {} bytes", kHeaderLimit);
  if (ec) return base::Fail(IOError("read response", ec));

  ErrorCode ignored;
  // Close errors are ignored: the response is already complete.
  beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_both, ignored);
  beast::get_lowest_layer(stream).close(ignored);

  auto& res = parser.get();
  HttpResponse out;
  out.Status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    out.Headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out.Body = std::move(res.body());
  return out;
}

base::Result<HttpResponse> OneHop(const base::ContextPtr& ctx, const Target& t, const Hop& hop,
                                  const HttpOptions& opts, Clock::time_point deadline,
                                  const BodySink* sink) {
  // A new io_context per hop (concurrency hint 1) means each exchange gets its own connection and
  // nothing is shared between calls or threads.
  auto ioc = std::make_shared<asio::io_context>(1);
  // A Unix socket replaces the URL's host and port entirely; the host then only fills the Host
  // header.
  if (!opts.UnixSocket.empty()) {
    auto s = ConnectUnix(ioc, ctx, opts.UnixSocket, deadline);
    if (!s) return base::Fail(s.error());
    return Exchange(ioc, *s, ctx, t, hop, opts, deadline, sink);
  }

  auto socket = ConnectTCP(ioc, ctx, t.Host, t.Port, deadline);
  if (!socket) return base::Fail(socket.error());
  if (t.TLS) {
    // The TLS stream takes over the connected TCP socket.
    TlsStream s(std::move(*socket));
    return Exchange(ioc, s, ctx, t, hop, opts, deadline, sink);
  }
  return Exchange(ioc, *socket, ctx, t, hop, opts, deadline, sink);
}

// "Get", "Post": how a failed request names itself in its error.
std::string MethodWord(std::string_view method) {
  // Lowers everything, then capitalises an ASCII first letter: "POST" gives "Post", "" stays "".
  std::string w = base::AsciiLower(method);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

base::Result<HttpResponse> Do(const base::ContextPtr& ctx, const HttpRequest& req,
                              const HttpOptions& opts, const BodySink* sink) {
  // Set once, so time spent on earlier hops counts against later ones.
  Clock::time_point deadline = DeadlineAfter(opts.Timeout);
  std::string url = req.URL;
  Hop hop{req.Method.empty() ? "GET" : req.Method, req.Headers, req.Body};
  // redirects counts hops already followed. With MaxRedirects 3 and a redirect loop, requests go
  // out at redirects 0, 1, 2 and 3, and the fourth redirect fails the check below: four requests
  // in all.
  for (int redirects = 0;; redirects++) {
    auto t = ParseTarget(url, "http", "https");
    if (!t) return base::Fail(t.error());
    // A Unix socket never uses TLS, even for an https URL.
    if (!opts.UnixSocket.empty()) t->TLS = false;
    auto res = OneHop(ctx, *t, hop, opts, deadline, sink);
    if (!res) return res;
    // MaxRedirects of 0 or less returns the redirect itself as the answer.
    if (!IsRedirect(res->Status) || opts.MaxRedirects <= 0) return res;
    std::string location = res->Header("Location");
    if (location.empty()) return res;
    if (redirects >= opts.MaxRedirects)
      return base::Failf("stopped after {} redirects", opts.MaxRedirects);

    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref)
      return base::Failf("failed to parse Location header {}: {}", base::Quote(location),
                         ref.error().message());
    boost::urls::url next;
    auto base_url = boost::urls::parse_uri(url);
    if (!base_url) return base::Fail(base::Error("parse " + base::Quote(url)));
    if (auto r = boost::urls::resolve(*base_url, *ref, next); !r) {
      return base::Failf("failed to resolve Location header {}: {}", base::Quote(location),
                         r.error().message());
    }
    next.remove_fragment();
    std::string next_url(next.buffer());
    // Parsed before the next hop so an unsupported scheme fails here, and so its host can be
    // compared below.
    auto nt = ParseTarget(next_url, "http", "https");
    if (!nt) return base::Fail(nt.error());

    // 301, 302 and 303 turn into a GET without body or content headers (a HEAD stays HEAD); 307
    // and 308 resend the hop unchanged.
    if (res->Status == kStatusMovedPermanently || res->Status == kStatusFound ||
        res->Status == kStatusSeeOther) {
      if (hop.Method != "HEAD") hop.Method = "GET";
      hop.Body.clear();
      std::erase_if(hop.Headers, [](const Header& h) {
        return base::EqualFold(h.Name, "Content-Type") || base::EqualFold(h.Name, "Content-Length");
      });
    }
    // Credentials stay with the host they were meant for.
    if (!base::EqualFold(nt->Host, t->Host)) {
      std::erase_if(hop.Headers, [](const Header& h) {
        return base::EqualFold(h.Name, "Authorization") || base::EqualFold(h.Name, "Cookie") ||
               base::EqualFold(h.Name, "Www-Authenticate");
      });
    }
    url = std::move(next_url);
  }
}

}  // namespace

base::Result<HttpResponse> HttpDo(const base::ContextPtr& ctx, const HttpRequest& req,
                                  const HttpOptions& opts) {
  // A placeholder that Do's result always replaces; any std::exception escaping Do becomes an
  // error carrying its what() text.
  base::Result<HttpResponse> res = base::Failf("internal error");
  try {
    res = Do(ctx, req, opts, nullptr);
  } catch (const std::exception& e) {
    res = base::Failf("{}", e.what());
  }
  if (!res)
    return base::Fail(base::Error::Wrap(
        fmt::format("{} {}", MethodWord(req.Method), base::Quote(req.URL)), res.error()));
  return res;
}

base::Result<HttpResponse> HttpStream(const base::ContextPtr& ctx, const HttpRequest& req,
                                      const HttpOptions& opts, const BodySink& sink) {
  // The wrapper records the sink's refusal so it can be told apart from transport errors.
  std::optional<base::Error> refused;  // the sink's own error, returned unwrapped
  BodySink keep = [&](std::string_view piece) -> base::Status {
    auto st = sink(piece);
    if (!st) refused = st.error();
    return st;
  };
  base::Result<HttpResponse> res = base::Failf("internal error");
  try {
    res = Do(ctx, req, opts, &keep);
  } catch (const std::exception& e) {
    res = base::Failf("{}", e.what());
  }
  // Checked before res, so the sink's own error comes back unwrapped even though Do failed with it
  // as well.
  if (refused) return base::Fail(*refused);
  if (!res)
    return base::Fail(base::Error::Wrap(
        fmt::format("{} {}", MethodWord(req.Method), base::Quote(req.URL)), res.error()));
  return res;
}

}  // namespace net
