#include "settingsui/browser.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "net/statuscodes.h"
#include "settingsui/browser_site.h"
#include "settingsui/dispatch.h"

namespace settingsui {

namespace bj = boost::json;

base::Result<std::string> RandomToken() { return base::RandomHex(16); }

namespace internal {

namespace {

// Launch codes not yet spent, and sessions, kept at most; the oldest go.
constexpr size_t kMaxCodes = 16;
constexpr size_t kMaxSessions = 64;

// Whether a and b are equal, in a time that does not depend on where they
// first differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

net::ServerResponse Answer(int status, std::string body = "",
                           std::string type = "application/json") {
  net::ServerResponse r;
  r.Status = status;
  if (!body.empty()) r.Headers.push_back({"Content-Type", std::move(type)});
  // The launch code is in an address: keep answers out of caches and
  // referrers.
  r.Headers.push_back({"Cache-Control", "no-store"});
  r.Headers.push_back({"Referrer-Policy", "no-referrer"});
  r.Headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.Body = std::move(body);
  return r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The values of the cookie `name` in Cookie header values.
std::vector<std::string> CookieValues(const std::vector<std::string>& headers,
                                      std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view h : headers) {
    while (!h.empty()) {
      size_t semi = h.find(';');
      std::string_view pair = Trim(h.substr(0, semi));
      h = semi == std::string_view::npos ? std::string_view() : h.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == name)
        out.emplace_back(Trim(pair.substr(eq + 1)));
    }
  }
  return out;
}

std::vector<std::string> HeaderValues(const net::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (base::EqualFold(h.Name, name)) out.push_back(h.Value);
  return out;
}

// The path of a request target, without its query or fragment.
std::string_view PathOf(std::string_view target) {
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos)
    target = target.substr(0, q);
  return target;
}

// The code of a launch address ("/CODE/" or "/CODE/index.html"), spent or
// not, or nullopt for any other path.
std::optional<std::string_view> LaunchSegment(std::string_view path) {
  if (path.size() < 3 || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(slash + 1);
  if (!rest.empty() && rest != "index.html") return std::nullopt;
  return path.substr(0, slash);
}

// A page that goes on to "/" at once.
net::ServerResponse ToThePage() {
  return Answer(net::kStatusOK,
                "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
                "content=\"0;url=/\"><title>Velpadro</title>\n",
                "text/html; charset=utf-8");
}

}  // namespace

std::optional<Head> ParseHead(std::string_view raw) {
  size_t eol = raw.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = raw.substr(0, eol);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  Head h;
  h.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  raw.remove_prefix(eol + 2);
  while (!raw.empty()) {
    eol = raw.find("\r\n");
    std::string_view field = raw.substr(0, eol);
    raw = eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 2);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::EqualFold(Trim(field.substr(0, colon)), "cookie"))
      h.Cookies.emplace_back(Trim(field.substr(colon + 1)));
  }
  return h;
}

std::optional<std::string> EventMessage(const std::string& event, const bj::array& args) {
  auto data = base::json::Serialize(bj::value(args));
  if (!data) return std::nullopt;
  return fmt::format("event: {}\ndata: {}\n\n", event, *data);
}

net::ServerResponse ErrorAnswer(int status, std::string_view text) {
  bj::object o;
  o["error"] = text;
  return Answer(status, base::json::SerializeRepaired(std::move(o)));
}

base::Status Site::Init(int port) {
  port_ = port;
  if (!opts_.Page) opts_.Page = EmbeddedLookup();
  if (opts_.Token.empty()) {
    auto t = RandomToken();
    if (!t) return base::Fail(t.error());
    opts_.Token = *t;
  }
  std::lock_guard lock(auth_mu_);
  codes_.push_back(opts_.Token);
  return base::Ok();
}

std::string Site::URL() const { return fmt::format("http://127.0.0.1:{}/{}/", port_, opts_.Token); }

base::Result<std::string> Site::NewLaunchURL() {
  auto code = RandomToken();
  if (!code) return base::Fail(code.error());
  {
    std::lock_guard lock(auth_mu_);
    codes_.push_back(*code);
    while (codes_.size() > kMaxCodes) codes_.pop_front();
  }
  {
    std::lock_guard lock(watch_mu_);
    awaiting_ = true;
    ++changes_;
  }
  watch_cv_.notify_all();
  return fmt::format("http://127.0.0.1:{}/{}/", port_, *code);
}

bool Site::HasSession(const std::vector<std::string>& values) const {
  std::lock_guard lock(auth_mu_);
  for (const auto& v : values)
    for (const auto& s : sessions_)
      if (SameSecret(v, s)) return true;
  return false;
}

// The unspent launch code that `path` names, or nullopt.
std::optional<std::string> Site::CodeOf(std::string_view path) const {
  auto code = LaunchSegment(path);
  if (!code) return std::nullopt;
  std::lock_guard lock(auth_mu_);
  for (const auto& c : codes_)
    if (SameSecret(*code, c)) return c;
  return std::nullopt;
}

// Spends `code` once: true for the one caller that did.
bool Site::Spend(const std::string& code) {
  std::lock_guard lock(auth_mu_);
  auto it = std::find(codes_.begin(), codes_.end(), code);
  if (it == codes_.end()) return false;
  codes_.erase(it);
  return true;
}

base::Result<std::string> Site::NewSession() {
  auto s = RandomToken();
  if (!s) return base::Fail(s.error());
  std::lock_guard lock(auth_mu_);
  sessions_.push_back(*s);
  while (sessions_.size() > kMaxSessions) sessions_.pop_front();
  return *s;
}

bool Site::Admitted(const Head& h) const {
  if (HasSession(CookieValues(h.Cookies, kSessionCookie))) return true;
  return CodeOf(PathOf(h.Target)).has_value();
}

bool Site::HostAllowed(const net::ServerRequest& req) const {
  auto hosts = HeaderValues(req.Headers, "Host");
  if (hosts.size() != 1) return false;
  return hosts[0] == fmt::format("127.0.0.1:{}", port_) ||
         hosts[0] == fmt::format("localhost:{}", port_);
}

// No Origin, or exactly one that is the page's own: a second Origin
// header is refused whatever the first says.
bool Site::OriginAllowed(const net::ServerRequest& req) const {
  auto origins = HeaderValues(req.Headers, "Origin");
  if (origins.empty()) return true;
  if (origins.size() != 1) return false;
  return origins[0] == fmt::format("http://127.0.0.1:{}", port_) ||
         origins[0] == fmt::format("http://localhost:{}", port_);
}

bool Site::Authorized(const net::ServerRequest& req) const {
  return HasSession(CookieValues(HeaderValues(req.Headers, "Cookie"), kSessionCookie));
}

bool Site::IsEventStream(const net::ServerRequest& req) const {
  return req.Method == "GET" && PathOf(req.Target) == "/events" && HostAllowed(req) &&
         Authorized(req);
}

// The answer to a launch code: a session, and a page that goes on to "/".
// Not a 303: after a navigation that a file started (the launch file),
// the browser would not send a SameSite=Strict cookie on the redirected
// request; a navigation by this page itself is same-site.
net::ServerResponse Site::Launch(const net::ServerRequest& req, const std::string& code) {
  net::ServerResponse r = ToThePage();
  if (!Spend(code)) {
    // Spent meanwhile by another request: only a session may go on.
    if (!Authorized(req)) return Answer(net::kStatusNotFound);
    return r;
  }
  auto session = NewSession();
  if (!session) return Answer(net::kStatusInternalServerError);
  r.Headers.push_back({"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                 kSessionCookie, *session)});
  return r;
}

net::ServerResponse Site::Handle(const net::ServerRequest& req) {
  if (!HostAllowed(req)) return Answer(net::kStatusForbidden);
  std::string_view path = PathOf(req.Target);
  if (req.Method == "GET") {
    if (auto code = CodeOf(path)) return Launch(req, *code);
  }
  if (!Authorized(req)) return Answer(net::kStatusNotFound);
  if (req.Method == "GET") {
    // A launch address used again (a reload) by the browser that holds
    // a session.
    if (LaunchSegment(path)) return ToThePage();
    std::string_view name = path.substr(1);
    if (name == "bridge.js")
      return Answer(net::kStatusOK, BrowserBridgeScript("/"), "text/javascript; charset=utf-8");
    if (name.find('/') != std::string_view::npos) return Answer(net::kStatusNotFound);
    auto asset = opts_.Page(name);
    if (!asset) return Answer(net::kStatusNotFound);
    if (asset->Name == "index.html")
      return Answer(net::kStatusOK, InjectScriptTag(asset->Data, "/bridge.js"),
                    std::string(asset->MimeType));
    return Answer(net::kStatusOK, std::string(asset->Data), std::string(asset->MimeType));
  }
  if (req.Method == "POST" && path.starts_with("/call/")) {
    if (!OriginAllowed(req)) return Answer(net::kStatusForbidden);
    std::string method(path.substr(6));
    if (!IsMethod(method)) return Answer(net::kStatusNotFound);
    bj::array args;
    if (!req.Body.empty()) {
      auto v = base::json::Parse(req.Body);
      if (!v || !v->is_array()) return ErrorAnswer(net::kStatusBadRequest, kInvalidArguments);
      args = std::move(v->get_array());
    }
    auto res = Call(app_, method, args);
    if (!res.Found) return Answer(net::kStatusNotFound);
    if (!res.Value) return ErrorAnswer(net::kStatusBadRequest, res.Value.error());
    auto text = base::json::Serialize(*res.Value);
    if (!text) return ErrorAnswer(net::kStatusInternalServerError, text.error().Message());
    return Answer(net::kStatusOK, std::move(*text));
  }
  return Answer(net::kStatusNotFound);
}

void Site::StreamOpened() {
  {
    std::lock_guard lock(watch_mu_);
    ++streams_;
    awaiting_ = false;
    ++changes_;
  }
  watch_cv_.notify_all();
}

void Site::StreamClosed() {
  {
    std::lock_guard lock(watch_mu_);
    --streams_;
    ++changes_;
  }
  watch_cv_.notify_all();
}

int Site::StreamCount() const {
  std::lock_guard lock(watch_mu_);
  return streams_;
}

void Site::Stop() {
  {
    std::lock_guard lock(watch_mu_);
    stopped_ = true;
  }
  watch_cv_.notify_all();
}

uint64_t Site::Changes() const {
  std::lock_guard lock(watch_mu_);
  return changes_;
}

bool Site::WaitUntilPageGone(std::chrono::milliseconds grace, std::chrono::milliseconds first,
                             uint64_t* at) {
  std::unique_lock lock(watch_mu_);
  for (;;) {
    if (stopped_) return false;
    if (streams_ > 0) {
      watch_cv_.wait(lock, [&] { return stopped_ || streams_ == 0; });
      continue;
    }
    // No page now: gone unless a stream opens (a reload) or a launch comes
    // within the limit.
    const uint64_t seen = changes_;
    if (!watch_cv_.wait_for(lock, awaiting_ ? first : grace,
                            [&] { return stopped_ || changes_ != seen; })) {
      if (at != nullptr) *at = seen;
      return true;
    }
  }
}

}  // namespace internal
}  // namespace settingsui
