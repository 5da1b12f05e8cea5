/*
 * Sends one HTTP request to the local service over its API endpoint and returns the answer, or a
 * failure tagged as "the service does not answer". RoundTrip fills in the defaults and forces a
 * connection close, then passes the work to the platform-specific Exchange. Func wraps a copy of
 * the Transport as an appapi::HttpFunc.
 */
#include "apiproxy/transport.h"

#include "apiproxy/proxy.h"
#include "base/text.h"

namespace apiproxy {
namespace {

// Used when Timeout is zero or negative: 60000 ms, so 60 s.
constexpr std::chrono::milliseconds kDefaultTimeout{60000};

}  // namespace

base::Result<net::HttpResponse> Transport::RoundTrip(const base::ContextPtr& ctx,
                                                     const net::HttpRequest& req,
                                                     size_t max_body) const {
  // One exchange per connection: the service closes after answering.
  net::HttpRequest closing = req;
  // Any Connection header the caller set is removed, whatever its letter case, so exactly one
  // "Connection: close" is sent.
  std::erase_if(closing.Headers,
                [](const net::Header& h) { return base::EqualFold(h.Name, "Connection"); });
  closing.Headers.push_back({"Connection", "close"});

  // Non-positive settings fall back to the defaults. For example, Timeout 0 and DialAttempts 0
  // give 60 s and 20 attempts.
  auto resp = Exchange(ctx, closing, max_body, Timeout.count() > 0 ? Timeout : kDefaultTimeout,
                       DialAttempts > 0 ? DialAttempts : kDialAttempts);
  if (resp) return resp;
  const base::Error& cause = resp.error();
  // The cause is kept inside the new error, so its own tags and text stay reachable. The message
  // is the service-down text, then ": " and the cause's message.
  return base::Fail(
      base::Error(std::string(appapi::kServiceDownText) + ": " + cause.Message(), cause)
          .Tagged(appapi::kErrServiceDown));
}

appapi::HttpFunc Transport::Func() const {
  // The lambda holds its own copy, so the returned function does not depend on this Transport
  // staying alive.
  Transport t = *this;
  return [t](const base::ContextPtr& ctx, const net::HttpRequest& req, size_t max_body) {
    return t.RoundTrip(ctx, req, max_body);
  };
}

}  // namespace apiproxy
