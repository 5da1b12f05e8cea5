#include "errreport/dsn.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"

namespace errreport {

namespace {

base::Error Invalid(std::string_view what) { return base::Errorf("invalid DSN: {}", what); }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keys go into a header line, so only plain word characters are taken.
bool PlainKey(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<Dsn> ParseDsn(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(base::TrimSpace(text));
  if (!parsed) return base::Fail(Invalid("not an absolute address"));
  const boost::urls::url_view& u = *parsed;

  Dsn d;
  d.scheme = base::AsciiLower(u.scheme());
  if (d.scheme != "https" && d.scheme != "http")
    return base::Fail(Invalid("the scheme must be https or http"));
  if (!u.has_userinfo() || u.encoded_user().empty())
    return base::Fail(Invalid("no public key before the host"));
  d.public_key = u.user();
  if (u.has_password()) d.secret_key = u.password();
  if (!PlainKey(d.public_key) || !PlainKey(d.secret_key))
    return base::Fail(Invalid("the key holds characters other than letters and digits"));
  if (u.encoded_host().empty()) return base::Fail(Invalid("no host"));
  d.host = u.encoded_host_and_port();
  if (u.has_query() || u.has_fragment())
    return base::Fail(Invalid("a query or fragment is not allowed"));

  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return base::Fail(Invalid("no project number in the path"));
  d.project_id = path.substr(slash + 1);
  if (!AllDigits(d.project_id))
    return base::Fail(Invalid("the project must be a number at the end of the path"));
  d.path_prefix = path.substr(0, slash);
  return d;
}

std::string Dsn::EnvelopeURL() const {
  return scheme + "://" + host + path_prefix + "/api/" + project_id + "/envelope/";
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(client) +
                  ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

}  // namespace errreport
