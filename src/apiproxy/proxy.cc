#include "apiproxy/proxy.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "net/statuscodes.h"

namespace apiproxy {
namespace bj = boost::json;
namespace {

constexpr std::chrono::milliseconds kDefaultReadTimeout{10000};
constexpr std::chrono::milliseconds kWriteTimeout{60000};
constexpr size_t kPairBodyLimit = 4096;
// What is read and dropped of a refused body so that the 413 answer reaches
// a caller that sent its body whole, and how long that may take.
constexpr size_t kDrainLimit = 1u << 20;
constexpr std::chrono::milliseconds kDrainTime{2000};

struct Route {
  std::string_view Method;
  const char* Pattern;
};

// The calls the proxy forwards; anything else is refused.
constexpr std::array<Route, 4> kAllowed = {{
    {"GET", "^/agent/api/documents$"},
    {"PUT", "^/agent/api/computer$"},
    {"PUT", "^/agent/api/documents/[^/]+/printer$"},
    {"POST", "^/agent/api/documents/[^/]+/test-print$"},
}};

constexpr std::array<std::string_view, 2> kRequestHeaders = {"Content-Type",
                                                             "X-Velpadro-Computer-Name"};
constexpr std::array<std::string_view, 2> kResponseHeaders = {"Content-Type", "X-Velpadro-Order"};

const std::vector<base::Regex>& AllowedPatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<base::Regex>;
    for (const Route& r : kAllowed) v->emplace_back(r.Pattern);
    return v;
  }();
  return *patterns;
}

// A path segment that names the current or the parent folder, also when
// escaped ("%2e%2e"): the app server or a client in between may resolve it,
// which would turn an allowed path into another one.
bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.size() <= 6) {
      std::string decoded;
      if (auto pct =
              boost::urls::make_pct_string_view(boost::urls::string_view(seg.data(), seg.size()))) {
        decoded = pct->decode();
      } else {
        decoded = std::string(seg);
      }
      if (decoded == "." || decoded == "..") return true;
    }
    start = end + 1;
  }
  return false;
}

bool IsAllowed(std::string_view method, std::string_view path) {
  if (HasDotSegment(path)) return false;
  const auto& patterns = AllowedPatterns();
  for (size_t i = 0; i < kAllowed.size(); i++) {
    if (kAllowed[i].Method == method && patterns[i].PartialMatch(path).value_or(false)) return true;
  }
  return false;
}

// The path of a request target in its escaped form, without the query.
std::string EscapedPath(std::string_view target) {
  boost::urls::string_view t(target.data(), target.size());
  if (auto origin = boost::urls::parse_origin_form(t)) return std::string(origin->encoded_path());
  if (auto absolute = boost::urls::parse_uri(t)) return std::string(absolute->encoded_path());
  return "";
}

net::ServerResponse LocalPair(const Proxy& p, const base::ContextPtr& ctx,
                              const net::ServerRequest& req) {
  std::string_view body = req.Body;
  if (body.size() > kPairBodyLimit) body = body.substr(0, kPairBodyLimit);
  auto obj = base::json::ParseObject(body);
  if (!obj) return ErrorAnswer(net::kStatusBadRequest, "invalid_json");
  std::string code;
  if (!base::json::Read(*obj, "code", code))
    return ErrorAnswer(net::kStatusBadRequest, "invalid_json");
  appapi::PairAnswer paired = p.Pair(ctx, code);
  if (!paired.Code.empty()) return ErrorAnswer(paired.Status, paired.Code);
  net::ServerResponse resp;
  resp.Status = net::kStatusOK;
  resp.Headers.push_back({"Content-Type", "application/json"});
  resp.Body = R"({"paired":true})";
  return resp;
}

net::ServerResponse Forward(const Proxy& p, const base::ContextPtr& ctx,
                            const net::ServerRequest& req, const std::optional<Peer>& peer) {
  const std::string path = EscapedPath(req.Target);
  auto refuse = [&] {
    std::vector<base::Attr> attrs{{"method", req.Method}, {"path", path}};
    if (peer) {
      attrs.emplace_back("pid", peer->Pid);
      if (peer->Uid) attrs.emplace_back("uid", *peer->Uid);
    }
    p.Log.Warn(fmt::format("A call on the API {} was refused", kEndpointKind), std::move(attrs));
    return ErrorAnswer(net::kStatusForbidden, "not_allowed");
  };

  if (req.Method == "POST" && path == "/local/pair") {
    if (!p.Pair) return refuse();
    return LocalPair(p, ctx, req);
  }
  if (!IsAllowed(req.Method, path)) return refuse();
  if (req.Body.size() > kMaxRequestBody)
    return ErrorAnswer(net::kStatusPayloadTooLarge, "too_large");

  std::string_view base = p.BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::HttpRequest out;
  out.Method = req.Method;
  out.URL = std::string(base) + path;
  out.Body = req.Body;
  for (std::string_view name : kRequestHeaders) {
    if (std::string v = req.Header(name); !v.empty())
      out.Headers.push_back({std::string(name), std::move(v)});
  }
  out.Headers.push_back({"Authorization", "Bearer " + p.Token});

  appapi::HttpFunc http =
      p.HTTP ? p.HTTP : appapi::HttpClient(appapi::kDefaultTimeout, /*max_redirects=*/0);
  auto answer = http(ctx, out, kMaxAnswerBody);
  if (!answer) {
    p.Log.Warn(fmt::format("A call from the API {} did not reach the app", kEndpointKind),
               {{"method", req.Method}, {"path", path}, {"error", answer.error()}});
    return ErrorAnswer(net::kStatusBadGateway, "network");
  }
  net::ServerResponse resp;
  resp.Status = answer->Status;
  for (std::string_view name : kResponseHeaders) {
    if (std::string v = answer->Header(name); !v.empty())
      resp.Headers.push_back({std::string(name), std::move(v)});
  }
  // A redirect goes back as it came; the caller decides what to do with it.
  if (net::IsRedirect(answer->Status)) {
    if (std::string v = answer->Header("Location"); !v.empty())
      resp.Headers.push_back({"Location", std::move(v)});
  }
  resp.Body = std::move(answer->Body);
  if (resp.Body.size() > kMaxAnswerBody) resp.Body.resize(kMaxAnswerBody);
  return resp;
}

}  // namespace

net::ServerResponse ErrorAnswer(int status, std::string_view code) {
  net::ServerResponse resp;
  resp.Status = status;
  resp.Headers.push_back({"Content-Type", "application/json"});
  // Serialised rather than pasted in, so that a code from the app can never
  // break the JSON; plain snake_case codes come out as they are.
  resp.Body = "{\"error\":" + base::json::SerializeRepaired(bj::value(bj::string(code))) + "}";
  return resp;
}

net::ServerResponse Proxy::Forward(const base::ContextPtr& ctx,
                                   const net::ServerRequest& req) const {
  return apiproxy::Forward(*this, ctx, req, std::nullopt);
}

void Proxy::ServeStream(const base::ContextPtr& ctx, net::Stream stream,
                        const std::optional<Peer>& peer) const {
  // A stopping agent does not wait for slow clients.
  base::OnDoneGuard stop(ctx, [&stream] { stream.Shutdown(); });
  auto timeout = ReadTimeout.count() > 0 ? ReadTimeout : kDefaultReadTimeout;
  auto req = net::ReadRequest(stream, kMaxRequestBody, timeout);
  if (!req) {
    // Nothing to answer, except a body over the limit. The caller may still
    // be sending it: drop a bounded part so the answer is not lost in a reset.
    if (req.error().FindCode(net::kBodyTooLargeCode) == nullptr) return;
    if (net::WriteResponse(stream, ErrorAnswer(net::kStatusPayloadTooLarge, "too_large"),
                           kWriteTimeout))
      net::DrainBeforeClose(stream, kDrainLimit, kDrainTime);
    return;
  }
  // The client may be gone; there is nobody left to tell.
  (void)net::WriteResponse(stream, apiproxy::Forward(*this, ctx, *req, peer), kWriteTimeout);
}

}  // namespace apiproxy
