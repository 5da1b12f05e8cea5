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

base::Result<DSN> ParseDsn(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(base::TrimSpace(text));
  if (!parsed) return base::Fail(Invalid("not an absolute address"));
  const boost::urls::url_view& u = *parsed;

  DSN d;
  d.Scheme = base::AsciiLower(u.scheme());
  if (d.Scheme != "https" && d.Scheme != "http")
    return base::Fail(Invalid("the scheme must be https or http"));
  if (!u.has_userinfo() || u.encoded_user().empty())
    return base::Fail(Invalid("no public key before the host"));
  d.PublicKey = u.user();
  if (u.has_password()) d.SecretKey = u.password();
  if (!PlainKey(d.PublicKey) || !PlainKey(d.SecretKey))
    return base::Fail(Invalid("the key holds characters other than letters and digits"));
  if (u.encoded_host().empty()) return base::Fail(Invalid("no host"));
  d.Host = u.encoded_host_and_port();
  if (u.has_query() || u.has_fragment())
    return base::Fail(Invalid("a query or fragment is not allowed"));

  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return base::Fail(Invalid("no project number in the path"));
  d.ProjectID = path.substr(slash + 1);
  if (!AllDigits(d.ProjectID))
    return base::Fail(Invalid("the project must be a number at the end of the path"));
  d.PathPrefix = path.substr(0, slash);
  return d;
}

std::string DSN::EnvelopeURL() const {
  return Scheme + "://" + Host + PathPrefix + "/api/" + ProjectID + "/envelope/";
}

std::string DSN::AuthHeader(std::string_view client) const {
  std::string h =
      "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + PublicKey;
  if (!SecretKey.empty()) h += ", sentry_secret=" + SecretKey;
  return h;
}

}  // namespace errreport
